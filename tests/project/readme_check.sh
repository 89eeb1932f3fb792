#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/readme_check.sh [FILE...]
#
# Runs the command blocks that a reader would copy, in order, of README.md
# and then doc/integration.md (or of the FILEs given, in their order), in
# one scratch copy of these sources (a checkout, or a plain tree without
# .git as a source package has), so that a stale line fails the suite. The
# files are read as one text: the integrator's cross blocks build on what
# the README's install blocks made.
# A block is run when the line before its fence is a marker:
#   <!-- readme-check: run -->          the sh block runs in bash -e, from
#                                       the copy's top directory
#   <!-- readme-check: project DIR -->  the cmake block is DIR/CMakeLists.txt
#                                       of a consumer project; DIR also gets
#                                       consumer.c and app.c (the example
#                                       consumer) and gsm_MSQ (this checkout),
#                                       and is configured and built natively
# The placeholders a reader replaces get scratch values: HOME, the sysroot
# /path/to/sysroot, the device's /path/to/rootfs, and the repository
# /path/to/gsm_MSQ.git (the copy, committed as branch main). The blocks
# must leave the copy's checkout clean: what they make goes under build/.
# Needs the aarch64 cross compiler for the cross blocks and git for the
# FetchContent one; exits 77 (skipped) without them.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -gt 0 ] || set -- "$src/README.md" "$src/doc/integration.md"
cmake=${CMAKE:-cmake}
command -v aarch64-linux-gnu-gcc >/dev/null ||
    { echo "readme_check: skipped: no aarch64-linux-gnu-gcc for the cross blocks"; exit 77; }
command -v git >/dev/null ||
    { echo "readme_check: skipped: no git for the FetchContent block"; exit 77; }
work=$(mktemp -d "$PWD/readme_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "readme_check: $*" >&2; exit 1; }
. "$src/tests/support/checks.sh"

# The sources as a reader has them (a checkout or a plain tree), no build
# trees; made a repository for the FetchContent block.
copy=$work/gsm_MSQ
mkdir -p "$work/home" "$work/sysroot" "$work/rootfs"
source_copy "$src" "$copy"
git -C "$copy" init -q -b main
git -C "$copy" add -A
git -C "$copy" -c user.name=check -c user.email=check@localhost commit -qm copy

# placeholders TEXT: the block as it runs here.
placeholders() {
    sed -e "s|/path/to/sysroot|$work/sysroot|g" -e "s|/path/to/rootfs|$work/rootfs|g" \
        -e "s|/path/to/gsm_MSQ.git|$copy|g"
}

run_block() { # run_block WHERE TEXT
    echo "--- $1: run"
    printf '%s\n' "$2" | sed 's/^/    /'
    (cd "$copy" && HOME=$work/home bash -euo pipefail -c "$2") ||
        fail "the block at $1 failed"
}

project_block() { # project_block WHERE DIR TEXT
    # A project under build/ is in the checkout; any other (another
    # project taking this one in) lies outside it, as a reader's would.
    local dir=$work/$2
    [[ $2 != build/* ]] || dir=$copy/$2
    echo "--- $1: project $2"
    mkdir -p "$dir"
    printf '%s\n' "$3" >"$dir/CMakeLists.txt"
    cp "$src/examples/msq_consumer.c" "$dir/consumer.c"
    cp "$src/examples/msq_consumer.c" "$dir/app.c"
    [ -e "$dir/gsm_MSQ" ] || git clone -q "$copy" "$dir/gsm_MSQ"
    (cd "$copy" && HOME=$work/home "$cmake" -S "$dir" -B "$copy/build/check-${2##*/}" \
        -DCMAKE_PREFIX_PATH="$work/home/cmdmsq" && "$cmake" --build "$copy/build/check-${2##*/}") ||
        fail "the project at $1 did not build"
}

# run_file FILE: one pass over FILE, a marker arming the next fenced block;
# adds the blocks it ran to n. Every file given holds some.
n=0
run_file() {
    local f=$1 name=${1#"$src"/} marker='' text='' line=0 start=0 infence=0 ran=0 l
    while IFS= read -r l; do
        line=$((line + 1))
        if [ $infence = 1 ]; then
            if [ "$l" = '```' ]; then
                infence=0
                text=$(printf '%s' "$text" | placeholders)
                case $marker in
                run) run_block "$name line $start" "$text" ;;
                project\ *) project_block "$name line $start" "${marker#project }" "$text" ;;
                *) fail "$name line $start: unknown marker '$marker'" ;;
                esac
                ran=$((ran + 1)) marker=
            else
                text+=$l$'\n'
            fi
        elif [[ $l =~ ^'<!-- readme-check: '(.*)' -->'$ ]]; then
            marker=${BASH_REMATCH[1]}
        elif [[ $l == '```'* ]]; then
            if [ -n "$marker" ]; then infence=1 text='' start=$line; fi
        elif [ -n "$marker" ] && [ -n "$l" ]; then
            fail "$name line $line: a marker must stand right before its block"
        fi
    done <"$f"
    [ -z "$marker" ] || fail "a marker at the end of $name has no block"
    [ "$ran" -gt 0 ] || fail "no marked blocks in $name"
    n=$((n + ran))
}
for f in "$@"; do
    [ -f "$f" ] || fail "no such file: $f"
    run_file "$f"
done

# What the blocks were for: consumers for the host and for the device, each
# needing nothing beyond libc.
check_program() { # check_program FILE MACHINE_PATTERN
    local f=$copy/$1
    [ -x "$f" ] || fail "not built by the marked blocks: $1"
    # shellcheck disable=SC2053 # MACHINE_PATTERN is a pattern
    [[ $(elf_machine "$f") == $2 ]] || fail "$1 is not for $2: $(elf_machine "$f")"
    libc_only "$f"
}
host=$(elf_machine "$(command -v cmake)")
for prog in build/msq_consumer build/consumer/build/consumer build/check-app/app \
    build/check-app-fetched/app; do
    check_program "$prog" "$host"
done
for prog in build/msq_consumer-aarch64 build/consumer-aarch64/consumer; do
    check_program "$prog" '*AArch64*'
done
# The device's copy installed with --strip keeps no symbol table.
[ -x "$work/rootfs/usr/bin/gsm_MSQ" ] || fail "the marked blocks installed no /path/to/rootfs/usr/bin/gsm_MSQ"
! readelf -S "$work/rootfs/usr/bin/gsm_MSQ" | grep -q '\.symtab' ||
    fail "cmake --install --strip left the symbol table in gsm_MSQ"
# A reader's checkout stays clean: programs and projects went under build/.
left=$(git -C "$copy" status --porcelain --untracked-files=all)
[ -z "$left" ] || fail "the marked blocks left files in the checkout: $(echo $left)"
echo "readme_check: $n blocks ran"
