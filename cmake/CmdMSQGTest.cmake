# SPDX-License-Identifier: MIT
# GoogleTest for the tests, wherever this is built: an installed one
# (find_package), else Debian's googletest sources built here, which also
# serves a cross build (a toolchain file that searches packages only below
# its sysroot never picks the host's library). Without either the tests are
# off and the tool and the library still build, unless CMDMSQ_REQUIRE_TESTS
# says that a build without tests is a failure (scripts/test.sh).
option(CMDMSQ_REQUIRE_TESTS "Fail the configure when the tests cannot be built" OFF)
set(CMDMSQ_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources built when find_package(GTest) finds none (Debian: googletest)")

# cmdmsq_tests_off(WHY): no tests, in one status line, or an error when
# they are required.
macro(cmdmsq_tests_off WHY)
  if(CMDMSQ_REQUIRE_TESTS)
    message(FATAL_ERROR "CmdMSQ: CMDMSQ_REQUIRE_TESTS is on, but ${WHY}")
  endif()
  message(STATUS "CmdMSQ: tests are off: ${WHY}")
  set(CMDMSQ_TESTING OFF)
  return()
endmacro()

# A cross build runs its test programs through the emulator; without one
# they could not run at all.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  cmdmsq_tests_off("a cross build without CMAKE_CROSSCOMPILING_EMULATOR cannot run them")
endif()

find_package(GTest QUIET)
if(TARGET GTest::gtest)
  set(cmdmsq_gtest "found by find_package")
elseif(EXISTS "${CMDMSQ_GTEST_SOURCE_DIR}/CMakeLists.txt")
  # Only the library: no GoogleMock, nothing of it installed with ours.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${CMDMSQ_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
  endif()
  set(cmdmsq_gtest "built from ${CMDMSQ_GTEST_SOURCE_DIR}")
else()
  cmdmsq_tests_off("no GoogleTest: find_package(GTest) found none and \
${CMDMSQ_GTEST_SOURCE_DIR} holds no sources (install libgtest-dev or googletest, \
or set CMDMSQ_GTEST_SOURCE_DIR)")
endif()
message(STATUS "CmdMSQ: tests are on, GoogleTest ${cmdmsq_gtest}")
