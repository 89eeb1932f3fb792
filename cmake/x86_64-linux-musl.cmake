# SPDX-License-Identifier: MIT
# The tools and the module for an x86_64 Linux whose C library is musl, or
# any: static executables, built with Debian's gcc and musl-dev (musl-tools).
# They run on this host as they are.
set(CMDMSQ_TRIPLE x86_64-linux-gnu)
set(CMDMSQ_MUSL_TRIPLE x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
