#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/emulated_libs_check.sh 'EMULATOR WORD...' PROGRAM...
#
# Each PROGRAM, run under qemu-user as the emulator words say, loads its
# libraries from the emulator's root (-L ROOT) alone: the libc, libm,
# libstdc++ it was built against, beside the loader qemu takes from there.
# A machine that also has the target's multiarch libc (Debian's libc6:arm64,
# as a cross package build needs) otherwise gives the root's loader that
# libc, found through the host's ld.so.cache: a loader and a libc of two
# builds, under which a test can spin for ever. The loader lists what it
# would load (LD_TRACE_LOADED_OBJECTS) without running the program; a path
# qemu finds below ROOT is the one it opens, as it does. Exits 77 (a skip)
# for an emulator that is not qemu-user with a root.
set -euo pipefail
read -ra emulator <<<"$1"
shift
fail() { echo "emulated_libs_check: $*" >&2; exit 1; }

root=
for ((i = 1; i < ${#emulator[@]}; i++)); do
    [ "${emulator[i]}" = -L ] && root=${emulator[i + 1]:-}
done
[[ ${emulator[0]:-} == *qemu-* && -n $root ]] ||
    { echo "emulated_libs_check: skipped: the emulator '${emulator[*]}' is not qemu-user with -L ROOT"; exit 77; }
root=$(realpath "$root")

bad=0
for prog in "$@"; do
    out=$("${emulator[@]}" -E LD_TRACE_LOADED_OBJECTS=1 "$prog") ||
        fail "$prog: the loader could not list its libraries: $out"
    echo "$prog:"
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue   # the loader and the vDSO
        if [ "$path" = "not" ]; then
            echo "  $name: not found"
            bad=$((bad + 1))
            continue
        fi
        if [ -e "$root$path" ]; then real=$(realpath "$root$path"); else real=$(realpath "$path"); fi
        if [[ $real == "$root"/* ]]; then
            echo "  $name: $real"
        else
            echo "  $name: $real, outside $root"
            bad=$((bad + 1))
        fi
    done <<<"$out"
done
[ "$bad" -eq 0 ] || fail "$bad libraries come from outside $root"
echo "emulated_libs_check: every library from $root"
