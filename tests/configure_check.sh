#!/usr/bin/env bash
# usage: tests/configure_check.sh CASE [CMAKE_ARG...]
#
# Configures and builds the project the ordinary ways other people do, in a
# temporary directory under the current one (ctest: the build's tests
# directory). CASEs:
#   no-gtest    a plain configure where no GoogleTest can be found (neither
#               find_package nor sources): it says once that the tests are
#               off, the tool and the library build, ctest has no tests; and
#               with CMDMSQ_REQUIRE_TESTS=ON the same configure fails.
#   subproject  a parent project with tests of its own that add_subdirectory's
#               this one and links CmdMSQ::CmdMSQ: its ctest lists its own
#               test alone, none of ours.
# CMAKE_ARGs (generator, compilers) go to every configure.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cmake=${CMAKE:-cmake}
ctest=${CTEST:-ctest}
case=$1
shift
work=$(mktemp -d "$PWD/configure_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "configure_check $case: $*" >&2; exit 1; }

# tests_of BUILD_DIR: the names of the tests ctest would run there.
tests_of() { (cd "$1" && "$ctest" -N) | sed -n 's/^ *Test *#[0-9]*: //p'; }

case $case in
no-gtest)
    hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "-DCMDMSQ_GTEST_SOURCE_DIR=$work/no-such-dir")
    "$cmake" -S "$src" -B "$work/build" "$@" "${hidden[@]}" | tee "$work/log"
    n=$(grep -c 'CmdMSQ: tests are off: no GoogleTest' "$work/log" || true)
    [ "$n" -eq 1 ] || fail "expected one status line saying the tests are off, saw $n"
    "$cmake" --build "$work/build" -j2
    for t in src/gsm_MSQ src/gsm_MSQ_peek src/libCmdMSQ.a; do
        [ -f "$work/build/$t" ] || fail "not built: $t"
    done
    [ -z "$(tests_of "$work/build")" ] || fail "tests registered without GoogleTest"
    if "$cmake" -S "$src" -B "$work/required" "$@" "${hidden[@]}" -DCMDMSQ_REQUIRE_TESTS=ON \
        >"$work/log" 2>&1; then
        fail "CMDMSQ_REQUIRE_TESTS=ON configured without GoogleTest"
    fi
    grep -q 'CMDMSQ_REQUIRE_TESTS is on' "$work/log" || { cat "$work/log"; fail "no reason given"; }
    ;;
subproject)
    mkdir "$work/parent"
    cat >"$work/parent/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.16)
project(parent LANGUAGES C CXX)
include(CTest)
add_subdirectory("$src" cmdmsq)
add_executable(consumer "$src/examples/msq_consumer.c")
target_link_libraries(consumer PRIVATE CmdMSQ::CmdMSQ)
set_target_properties(consumer PROPERTIES LINKER_LANGUAGE C)
add_test(NAME parent_own_test COMMAND consumer --help)
EOF2
    "$cmake" -S "$work/parent" -B "$work/build" "$@"
    "$cmake" --build "$work/build" -j2
    [ -x "$work/build/consumer" ] || fail "consumer not built"
    got=$(tests_of "$work/build")
    echo "parent's tests: $got"
    [ "$got" = parent_own_test ] || fail "the parent's ctest holds more than its own test"
    ;;
*) fail "unknown case" ;;
esac
echo "configure_check $case: ok"
