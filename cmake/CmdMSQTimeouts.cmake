# SPDX-License-Identifier: MIT
# Every test has a time limit that fits its build, so that a hang fails by
# its name within minutes instead of running into CI's own limit. Under an
# emulator every run of a program starts qemu, under a sanitizer its
# runtime: their limits are five and three times the host's. A case takes
# seconds where nothing hangs; a check that configures and builds whole
# projects (install, configure, README) takes a minute or two.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(cmdmsq_slower 5)
elseif("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  set(cmdmsq_slower 3)
else()
  set(cmdmsq_slower 1)
endif()
math(EXPR cmdmsq_case_limit "120 * ${cmdmsq_slower}")
set(CMDMSQ_TEST_TIMEOUT ${cmdmsq_case_limit} CACHE STRING
  "Seconds a test case may run before it fails as hung")
set(CMDMSQ_CHECK_TIMEOUT 900 CACHE STRING
  "Seconds a check that configures and builds projects may run before it fails as hung")
