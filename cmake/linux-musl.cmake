# SPDX-License-Identifier: MIT
# The body shared by the musl toolchain files: Debian's gcc for CMDMSQ_TRIPLE
# (the host's own or a cross compiler) building against musl's headers and
# libraries (musl-dev, musl-dev:arm64 for aarch64) through musl-gcc.specs,
# the gcc options file that musl-gcc uses, every program linked static: one
# file that needs nothing from the device it is copied to. The including file names the
# triples and, for another processor, the system and its emulator.
if(NOT DEFINED CMDMSQ_MUSL_SPECS)
  set(CMDMSQ_MUSL_SPECS /usr/lib/${CMDMSQ_MUSL_TRIPLE}/musl-gcc.specs)
endif()
set(CMAKE_C_COMPILER ${CMDMSQ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CMDMSQ_TRIPLE}-g++)

# musl-gcc.specs puts musl's headers in place of glibc's and drops every
# other system directory, libstdc++'s included. The C++ here uses only
# libstdc++'s headers (no exceptions, no runtime), so those directories
# come back, ahead of musl's so that their #include_next finds its C
# headers; they are the compiler's own, read from what it searches.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE cmdmsq_search RESULT_VARIABLE cmdmsq_rc)
if(NOT cmdmsq_rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run (install g++ or g++-${CMDMSQ_TRIPLE})")
endif()
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)\nEnd of search list.*" "\\1"
  cmdmsq_search "${cmdmsq_search}")
string(REPLACE "\n" ";" cmdmsq_search "${cmdmsq_search}")
set(cmdmsq_stdcxx "")
foreach(dir ${cmdmsq_search})
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    string(APPEND cmdmsq_stdcxx " -isystem ${dir}")
  endif()
endforeach()

# libstdc++'s configuration for Linux assumes glibc and tests its version
# with __GLIBC_PREREQ, which only glibc's headers define; 0 (no glibc of any
# version) is the true answer under musl and switches off only what relies
# on glibc. Quoted for the shell that runs the compile lines. Set, not
# appended: CMake reads this file again for each of its checks. A link
# line carries the compile flags too, and so musl-gcc.specs, once.
set(CMAKE_C_FLAGS_INIT "-specs=${CMDMSQ_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${CMDMSQ_MUSL_SPECS}${cmdmsq_stdcxx} '-D__GLIBC_PREREQ(a,b)=0'")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test programs need GoogleTest and libstdc++'s runtime, which Debian
# builds for glibc alone: a musl build makes the tools and the module, and a
# glibc build's test programs run those tools (scripts/musl-check).
set(BUILD_TESTING OFF CACHE BOOL "Build the tests (not with musl: see cmake/linux-musl.cmake)")
