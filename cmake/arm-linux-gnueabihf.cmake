# Cross build for 32-bit Arm programs (hard-float EABI) with Debian's cross
# compiler (g++-arm-linux-gnueabihf): many daemons on 64-bit Arm devices are
# still 32-bit programs, and they link this module too. Tests run under
# qemu-user unless the caller names another emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMDMSQ_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CMDMSQ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CMDMSQ_TRIPLE}-g++)

# Appended, so a caller's -DCMAKE_FIND_ROOT_PATH (e.g. a cross-built
# GoogleTest) is searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CMDMSQ_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${CMDMSQ_TRIPLE})
endif()
