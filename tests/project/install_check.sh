#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/install_check.sh [CMAKE_ARG...]
#
# Builds and installs the project the way a firmware build (Buildroot,
# Yocto) does, in a temporary directory under the current one (ctest: the
# build's tests directory): a fresh configure with CMAKE_INSTALL_PREFIX=/usr
# and BUILD_TESTING=OFF (GoogleTest out of reach), DESTDIR into a stage.
# Then links a plain C consumer against the stage through find_package, in a
# C-only project and in one that enables C++ too, and through pkg-config
# with PKG_CONFIG_SYSROOT_DIR; every program must need nothing but libc.
# Last, the staged gsm_MSQ posts and each consumer reads its record back, in
# a private namespace (scripts/ns-run), and the pkg-config one, waiting
# (--wait), prints each record as it comes, from a queue made anew too;
# where namespaces are refused, that step alone is left out and the check
# exits 77 (a skip).
#
# CMAKE_ARGs (toolchain file, compilers) go to every configure. The link is
# made with --no-as-needed, as on toolchains that do not default to
# --as-needed: a stray -lstdc++ must show up, not be dropped silently.
# Environment: CC, the C compiler for the pkg-config build (default cc);
# CMAKE (default cmake); CMDMSQ_EMULATOR, the command (words) that runs the
# target's programs, for a cross build.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cc=${CC:-cc}
cmake=${CMAKE:-cmake}
emulator=${CMDMSQ_EMULATOR:-}
# Not under /var: the run below sees a fresh /var.
work=$(mktemp -d "$PWD/install_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
strict=-Wl,--no-as-needed

fail() { echo "install_check: $*" >&2; exit 1; }

. "$src/tests/support/checks.sh"

echo "--- project: configure, build, install into $stage"
"$cmake" -S "$src" -B "$work/build" "$@" -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_EXE_LINKER_FLAGS=$strict -DCMAKE_SHARED_LINKER_FLAGS=$strict
"$cmake" --build "$work/build" -j2
DESTDIR=$stage "$cmake" --install "$work/build"

libdir=$(cache_value "$work/build" CMAKE_INSTALL_LIBDIR)
sbindir=$(cache_value "$work/build" CMAKE_INSTALL_SBINDIR)
mandir=$(cache_value "$work/build" CMAKE_INSTALL_MANDIR)
mandir=${mandir:-share/man} # GNUInstallDirs keeps its default out of the cache
for f in bin/gsm_MSQ bin/gsm_MSQ_peek "$sbindir/gsm_MSQ_setup" include/CmdMSQ.h "$libdir/libCmdMSQ.a" \
    "$libdir"/cmake/CmdMSQ/CmdMSQ{Config,ConfigVersion,Targets}.cmake \
    "$libdir/pkgconfig/CmdMSQ.pc" "$mandir/man1/gsm_MSQ.1" "$mandir/man1/gsm_MSQ_peek.1" \
    "$mandir/man8/gsm_MSQ_setup.8" "$mandir/man3/CmdMSQ.3"; do
    [ -f "$stage/usr/$f" ] || fail "not installed: /usr/$f"
done
[ "$(cd "$stage/usr/include" && find . -type f)" = ./CmdMSQ.h ] ||
    fail "more headers installed than CmdMSQ.h: $(cd "$stage/usr/include" && find . -type f)"
grep -qx 'prefix=/usr' "$stage/usr/$libdir/pkgconfig/CmdMSQ.pc" ||
    fail "CmdMSQ.pc does not name the prefix /usr"
libc_only "$stage/usr/bin/gsm_MSQ"
libc_only "$stage/usr/bin/gsm_MSQ_peek"
[ ! -e "$stage/usr/bin/gsm_MSQ_setup" ] || fail "gsm_MSQ_setup, an administrator's tool, installed in bin/"
libc_only "$stage/usr/$sbindir/gsm_MSQ_setup"

echo "--- the runtime component is what the device runs, the development one the rest, sender gsm_MSQ alone"
# files DIR: every file and link below DIR, one path a line, sorted.
files() { (cd "$1" && find . ! -type d | LC_ALL=C sort); }
for c in runtime development; do
    DESTDIR=$work/$c "$cmake" --install "$work/build" --component "$c" >/dev/null
done
runtime=$(files "$work/runtime")
want=$(printf './usr/%s\n' bin/gsm_MSQ bin/gsm_MSQ_peek "$sbindir/gsm_MSQ_setup" | LC_ALL=C sort)
[ "$runtime" = "$want" ] || fail "the runtime component holds: ${runtime//$'\n'/ }; wanted: ${want//$'\n'/ }"
[ "$(printf '%s\n%s\n' "$runtime" "$(files "$work/development")" | LC_ALL=C sort)" = "$(files "$stage")" ] ||
    fail "the two components together are not the whole install"
# The sender alone, for a device that only posts: gsm_MSQ and nothing else,
# needing libc alone.
mkdir -p "$work/sender"
DESTDIR=$work/sender "$cmake" --install "$work/build" --component sender >/dev/null
sender=$(files "$work/sender")
[ "$sender" = ./usr/bin/gsm_MSQ ] || fail "the sender component holds: ${sender//$'\n'/ }; wanted: ./usr/bin/gsm_MSQ"
libc_only "$work/sender/usr/bin/gsm_MSQ"
rm -rf "$work/runtime" "$work/development" "$work/sender"

echo "--- one version everywhere a caller or a packager reads it"
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$stage/usr/$libdir/cmake/CmdMSQ/CmdMSQConfigVersion.cmake")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "CmdMSQConfigVersion.cmake names no version: '$version'"
header=$(printf '#include <CmdMSQ.h>\nCMDMSQ_VERSION_MAJOR.CMDMSQ_VERSION_MINOR.CMDMSQ_VERSION_PATCH\n' |
    "$cc" -E -P -I"$stage/usr/include" - | tail -n 1 | tr -d ' ')
pc=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage/usr/$libdir/pkgconfig pkg-config --modversion CmdMSQ)
peek=$($emulator "$stage/usr/bin/gsm_MSQ_peek" --version)
setup=$($emulator "$stage/usr/$sbindir/gsm_MSQ_setup" --version)
echo "package $version, CmdMSQ.h $header, CmdMSQ.pc $pc; $peek; $setup"
if [ "$header" != "$version" ] || [ "$pc" != "$version" ] || [ "$peek" != "gsm_MSQ_peek $version" ] ||
    [ "$setup" != "gsm_MSQ_setup $version" ]; then
    fail "the versions differ"
fi

# Where the package is found, as an integrator says it: natively the staged
# usr on CMAKE_PREFIX_PATH; in a cross build the stage as a sysroot on
# CMAKE_FIND_ROOT_PATH, for a cross toolchain file (this project's too)
# searches packages only below its roots.
where=(-DCMAKE_PREFIX_PATH="$stage/usr")
for arg in "$@"; do
    case $arg in -DCMAKE_TOOLCHAIN_FILE=*) where=(-DCMAKE_FIND_ROOT_PATH="$stage") ;; esac
done
consumer() {
    echo "--- find_package consumer: $1 (${where[*]})"
    "$cmake" -S "$src/examples" -B "$work/$1" "${@:2}" "${where[@]}" \
        -DCMAKE_EXE_LINKER_FLAGS=$strict
    "$cmake" --build "$work/$1"
    libc_only "$work/$1/msq_consumer"
}
consumer c-only "$@"
# With C++ enabled, CMake links with the C++ driver (and its runtime) when a
# static library says it holds C++.
echo 'enable_language(CXX)' >"$work/cxx.cmake"
consumer c-and-cxx "$@" -DCMAKE_PROJECT_INCLUDE="$work/cxx.cmake"

echo "--- the same build installed with another prefix, chosen at install time"
"$cmake" --install "$work/build" --prefix "$work/elsewhere" >/dev/null
grep -qx "prefix=$work/elsewhere" "$work/elsewhere/$libdir/pkgconfig/CmdMSQ.pc" ||
    fail "CmdMSQ.pc names $(sed -n 's/^prefix=//p' "$work/elsewhere/$libdir/pkgconfig/CmdMSQ.pc"), not the prefix used at install time"

echo "--- pkg-config consumer"
flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage/usr/$libdir/pkgconfig \
    pkg-config --cflags --libs 'CmdMSQ >= 1.3')
echo "$cc $strict $flags"
# shellcheck disable=SC2086 # $flags is pkg-config's word list
"$cc" $strict -o "$work/pc_consumer" "$src/examples/msq_consumer.c" $flags
libc_only "$work/pc_consumer"

echo "--- the library's manual: a page for each function of the header, and an example that builds"
# Every function the installed header declares has its name as a page, which
# man finds and renders as the library's page.
fns=$(sed -n 's/^[a-z][a-z ]* \**\(Msq_[A-Za-z]*\)(.*/\1/p' "$stage/usr/include/CmdMSQ.h")
[ -n "$fns" ] || fail "no function found in CmdMSQ.h"
for fn in $fns; do
    [ -f "$stage/usr/$mandir/man3/$fn.3" ] || fail "no page for $fn: /usr/$mandir/man3/$fn.3"
    # man-db's man: BusyBox's and mandoc's take no --warnings.
    if man --help 2>&1 | grep -q -- --warnings; then
        page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -M "$stage/usr/$mandir" 3 "$fn" 2>&1) ||
            fail "man 3 $fn: $page"
        case $page in *"SYNOPSIS"*"$fn("*) ;; *) fail "man 3 $fn shows no synopsis of $fn: $page" ;; esac
    fi
done
echo "pages for: $(echo $fns)"
# The consumer's loop of EXAMPLES, as a reader copies it from the page.
awk '/^\.SH EXAMPLES/ { e = 1 } e && /^\.EE/ { exit } e && x { print } e && /^\.EX/ { x = 1 }' \
    "$stage/usr/$mandir/man3/CmdMSQ.3" | sed 's/\\e/\\/g; s/\\-/-/g' >"$work/man_example.c"
grep -q 'Msq_OpenExisting' "$work/man_example.c" || fail "the page's example is not the consumer's loop"
# shellcheck disable=SC2086 # $flags is pkg-config's word list
"$cc" $strict -Wall -Werror -o "$work/man_example" "$work/man_example.c" $flags
libc_only "$work/man_example"

echo "--- staged gsm_MSQ posts, each consumer reads its record back"
# Where namespaces are refused the rest above has run, and this alone is
# left out: the check counts as skipped, with ns-run's line as the reason.
rc=0
# shellcheck disable=SC2016 # expanded by the inner shell
"$src/scripts/ns-run" bash -c '
    set -eu
    emulator=$1 stage=$2; shift 2
    mkdir /var/kiv
    for c in "$@"; do
        $emulator "$stage/usr/bin/gsm_MSQ" "via $c"
        out=$($emulator "$c" /var/kiv/GSM_CMD.MSQ)
        echo "$c: $out"
        [ "$out" = "type=1 text=\"via $c\"" ] || { echo "unexpected" >&2; exit 1; }
    done
    # --wait, as its unit runs it: each record a line as it comes, the
    # queue opened again when removed (before or while it waits), the
    # process ended by SIGTERM.
    c=$3
    $emulator "$c" --wait /var/kiv/GSM_CMD.MSQ >/var/waited &
    pid=$!
    lines() {
        for _ in $(seq 200); do
            [ "$(wc -l </var/waited)" -lt "$1" ] || return 0
            sleep 0.1
        done
        echo "--wait printed no line $1: $(cat /var/waited)" >&2
        return 1
    }
    $emulator "$stage/usr/bin/gsm_MSQ" "AT+CSQ"
    lines 1
    ipcrm --all=msg
    $emulator "$stage/usr/bin/gsm_MSQ" "after removal"
    lines 2
    kill -TERM $pid
    wait $pid && { echo "--wait did not end by SIGTERM" >&2; exit 1; }
    printf "type=1 text=\"AT+CSQ\"\ntype=1 text=\"after removal\"\n" | cmp - /var/waited ||
        { echo "--wait printed: $(cat /var/waited)" >&2; exit 1; }
    echo "$c --wait: both records, the second from the queue made anew"' ns "$emulator" "$stage" \
    "$work/c-only/msq_consumer" "$work/c-and-cxx/msq_consumer" "$work/pc_consumer" || rc=$?
[ "$rc" -ne 69 ] || { echo "install_check: skipped the staged run: no private namespace here"; exit 77; }
[ "$rc" -eq 0 ] || fail "the staged run failed (exit status $rc)"
echo "install_check: ok"
