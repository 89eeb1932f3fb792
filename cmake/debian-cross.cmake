# SPDX-License-Identifier: MIT
# The body shared by this project's cross toolchain files: Debian's cross
# compiler for CMDMSQ_TRIPLE, its libraries and headers below
# /usr/CMDMSQ_TRIPLE, and tests under qemu-user (CMDMSQ_QEMU) unless the
# caller names another emulator. The including file sets the processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CMDMSQ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CMDMSQ_TRIPLE}-g++)

# Appended, so that a caller's -DCMAKE_FIND_ROOT_PATH (a sysroot) is searched
# too. Packages, libraries and headers only below the roots: the host's
# x86_64 GoogleTest must never be taken for the target's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CMDMSQ_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L gives qemu the cross loader; LD_LIBRARY_PATH gives that loader the
# cross libc and libstdc++ it was built with. Without it the loader follows
# the host's ld.so.cache to the multiarch libraries (libc6:arm64, installed
# for cross package builds): a libc of another build than its loader, under
# which threads can spin for ever.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMDMSQ_QEMU} -L /usr/${CMDMSQ_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${CMDMSQ_TRIPLE}/lib)
endif()
