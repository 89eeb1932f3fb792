# SPDX-License-Identifier: MIT
# Cross build for the device's 64-bit Arm processor with Debian's cross
# compiler (g++-aarch64-linux-gnu). Tests run under qemu-user unless the
# caller names another emulator; a firmware build brings its own file.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMDMSQ_TRIPLE aarch64-linux-gnu)
set(CMDMSQ_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
