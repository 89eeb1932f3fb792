# SPDX-License-Identifier: MIT
# Cross build for 32-bit Arm programs (hard-float EABI) with Debian's cross
# compiler (g++-arm-linux-gnueabihf): many daemons on 64-bit Arm devices are
# still 32-bit programs, and they link this module too. Tests run under
# qemu-user unless the caller names another emulator.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMDMSQ_TRIPLE arm-linux-gnueabihf)
set(CMDMSQ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
