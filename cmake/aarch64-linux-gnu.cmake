# Cross build for the device's 64-bit Arm processor with Debian's cross
# compiler (g++-aarch64-linux-gnu). Tests run under qemu-user unless the
# caller names another emulator; a firmware build brings its own file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMDMSQ_TRIPLE aarch64-linux-gnu)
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

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${CMDMSQ_TRIPLE})
endif()
