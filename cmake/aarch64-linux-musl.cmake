# SPDX-License-Identifier: MIT
# The tools and the module for any aarch64 Linux device, whatever its C
# library: static executables against musl, built with Debian's cross
# compiler (g++-aarch64-linux-gnu) and musl-dev:arm64. Being static, they
# run under qemu-user with no root of target libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMDMSQ_TRIPLE aarch64-linux-gnu)
set(CMDMSQ_MUSL_TRIPLE aarch64-linux-musl)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
