#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/configure_check.sh CASE [CMAKE_ARG...]
#
# Configures and builds the project the ordinary ways other people do, in a
# temporary directory under the current one (ctest: the build's tests
# directory). CASEs:
#   no-gtest    a plain configure where no GoogleTest can be found (neither
#               find_package nor sources): it says once that the tests are
#               off, the tool and the library build, ctest has no tests; and
#               with CMDMSQ_REQUIRE_TESTS=ON the same configure fails.
#   build-type  without a build type the build is Release; a given one, and
#               a multi-config generator's, are left alone.
#   subproject  a parent project with tests of its own that add_subdirectory's
#               this one and links CmdMSQ::CmdMSQ: its ctest lists its own
#               test alone, none of ours; its install holds nothing of ours
#               unless it sets CMDMSQ_INSTALL; its build type stays its own;
#               the tools' private headers are out of its reach.
#   fetchcontent  the same parent taking this tree through FetchContent.
#   shared      BUILD_SHARED_LIBS=ON: the library is shared, and the tools
#               still need nothing but libc.
# CMAKE_ARGs (generator, compilers) go to every configure.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cmake=${CMAKE:-cmake}
ctest=${CTEST:-ctest}
case=$1
shift
work=$(mktemp -d "$PWD/configure_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "configure_check $case: $*" >&2; exit 1; }

# tests_of BUILD_DIR: the names of the tests ctest would run there.
tests_of() { (cd "$1" && "$ctest" -N) | sed -n 's/^ *Test *#[0-9]*: //p'; }

. "$src/tests/support/checks.sh"

# build_type BUILD_DIR: CMAKE_BUILD_TYPE in its cache (empty when unset).
build_type() { cache_value "$1" CMAKE_BUILD_TYPE; }

# parent HOW: a parent project in $work/parent that takes this tree by HOW
# (add_subdirectory or FetchContent), builds a consumer of CmdMSQ::CmdMSQ
# and has a test of its own. The target `leak` includes a tools' header
# through CmdMSQ::CmdMSQ; it is built only when asked.
parent() {
    mkdir -p "$work/parent"
    {
        echo 'cmake_minimum_required(VERSION 3.16)'
        echo 'project(parent LANGUAGES C CXX)'
        echo 'include(CTest)'
        if [ "$1" = fetchcontent ]; then
            echo 'include(FetchContent)'
            echo "FetchContent_Declare(CmdMSQ SOURCE_DIR \"$src\")"
            echo 'FetchContent_MakeAvailable(CmdMSQ)'
        else
            echo "add_subdirectory(\"$src\" cmdmsq)"
        fi
        cat <<EOF2
add_executable(consumer "$src/examples/msq_consumer.c")
target_link_libraries(consumer PRIVATE CmdMSQ::CmdMSQ)
set_target_properties(consumer PROPERTIES LINKER_LANGUAGE C)
add_test(NAME parent_own_test COMMAND consumer --help)
install(TARGETS consumer)
file(WRITE "\${CMAKE_BINARY_DIR}/leak.c" "#include \\"gsm_cmd.h\\"\nint main(void) { return 0; }\n")
add_executable(leak EXCLUDE_FROM_ALL "\${CMAKE_BINARY_DIR}/leak.c")
target_link_libraries(leak PRIVATE CmdMSQ::CmdMSQ)
set_target_properties(leak PROPERTIES LINKER_LANGUAGE C)
EOF2
    } >"$work/parent/CMakeLists.txt"
}

# check_parent: the parent's build in $work/build holds its own test alone,
# installs only its own program, keeps its empty build type and cannot
# reach gsm_cmd.h; with CMDMSQ_INSTALL=ON it installs ours too.
check_parent() {
    "$cmake" --build "$work/build" -j2
    [ -x "$work/build/consumer" ] || fail "consumer not built"
    got=$(tests_of "$work/build")
    echo "parent's tests: $got"
    [ "$got" = parent_own_test ] || fail "the parent's ctest holds more than its own test"
    [ -z "$(build_type "$work/build")" ] || fail "the parent's build type was set to $(build_type "$work/build")"
    "$cmake" --install "$work/build" --prefix "$work/inst" >/dev/null
    got=$(cd "$work/inst" && find . -type f | sort)
    echo "parent's install: $got"
    [ "$got" = ./bin/consumer ] || fail "the parent's install holds more than its own program"
    if "$cmake" --build "$work/build" --target leak >"$work/log" 2>&1; then
        fail "gsm_cmd.h, a header of the tools, is reachable through CmdMSQ::CmdMSQ"
    fi
    grep -q 'gsm_cmd\.h' "$work/log" || { cat "$work/log"; fail "leak failed for another reason"; }
    "$cmake" "$work/build" -DCMDMSQ_INSTALL=ON >/dev/null
    "$cmake" --build "$work/build" -j2 >/dev/null
    "$cmake" --install "$work/build" --prefix "$work/inst-asked" >/dev/null
    [ -f "$work/inst-asked/include/CmdMSQ.h" ] || fail "CMDMSQ_INSTALL=ON did not install CmdMSQ.h"
    [ -x "$work/inst-asked/bin/gsm_MSQ" ] || fail "CMDMSQ_INSTALL=ON did not install gsm_MSQ"
}

case $case in
no-gtest)
    hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "-DCMDMSQ_GTEST_SOURCE_DIR=$work/no-such-dir")
    "$cmake" -S "$src" -B "$work/build" "$@" "${hidden[@]}" | tee "$work/log"
    n=$(grep -c 'CmdMSQ: tests are off: no GoogleTest' "$work/log" || true)
    [ "$n" -eq 1 ] || fail "expected one status line saying the tests are off, saw $n"
    "$cmake" --build "$work/build" -j2
    for t in src/gsm_MSQ src/gsm_MSQ_peek src/gsm_MSQ_setup src/libCmdMSQ.a; do
        [ -f "$work/build/$t" ] || fail "not built: $t"
    done
    [ -z "$(tests_of "$work/build")" ] || fail "tests registered without GoogleTest"
    if "$cmake" -S "$src" -B "$work/required" "$@" "${hidden[@]}" -DCMDMSQ_REQUIRE_TESTS=ON \
        >"$work/log" 2>&1; then
        fail "CMDMSQ_REQUIRE_TESTS=ON configured without GoogleTest"
    fi
    grep -q 'CMDMSQ_REQUIRE_TESTS is on' "$work/log" || { cat "$work/log"; fail "no reason given"; }
    ;;
build-type)
    quick=(-DBUILD_TESTING=OFF)
    "$cmake" -S "$src" -B "$work/default" "$@" "${quick[@]}" >/dev/null
    [ "$(build_type "$work/default")" = Release ] ||
        fail "without a build type: '$(build_type "$work/default")', not Release"
    "$cmake" -S "$src" -B "$work/given" "$@" "${quick[@]}" -DCMAKE_BUILD_TYPE=Debug >/dev/null
    [ "$(build_type "$work/given")" = Debug ] || fail "a given Debug became $(build_type "$work/given")"
    "$cmake" -S "$src" -B "$work/multi" -G "Ninja Multi-Config" "${quick[@]}" >/dev/null
    [ -z "$(build_type "$work/multi")" ] ||
        fail "a multi-config build got CMAKE_BUILD_TYPE=$(build_type "$work/multi")"
    echo "build types: none -> Release, Debug -> Debug, multi-config -> none"
    ;;
subproject | fetchcontent)
    parent "$case"
    "$cmake" -S "$work/parent" -B "$work/build" "$@"
    check_parent
    ;;
shared)
    "$cmake" -S "$src" -B "$work/build" "$@" -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON \
        -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed
    "$cmake" --build "$work/build" -j2
    [ -f "$work/build/src/libCmdMSQ.so.1" ] || fail "no shared library libCmdMSQ.so.1"
    libc_only "$work/build/src/gsm_MSQ"
    libc_only "$work/build/src/gsm_MSQ_peek"
    libc_only "$work/build/src/gsm_MSQ_setup"
    ;;
*) fail "unknown case" ;;
esac
echo "configure_check $case: ok"
