#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/needs_check.sh
#
# The "needs only libc" rule of the install, configure and README checks
# (libc_only, tests/support/checks.sh), on small programs built here the
# way packagers build: with -fstack-protector-strong, an aarch64 or armhf
# program names libc's own loader beside libc.so.6 and is still libc only;
# one that names libstdc++, libgcc_s or a shared libCmdMSQ is not. Then the
# names alone, for what no compiler here makes. Exits 77 (a skip) without
# the aarch64 and armhf cross compilers.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
for c in aarch64-linux-gnu-gcc arm-linux-gnueabihf-gcc; do
    command -v "$c" >/dev/null || { echo "needs_check: skipped: no $c"; exit 77; }
done
work=$(mktemp -d "$PWD/needs_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "  refused: $*"; exit 1; }
. "$src/tests/support/checks.sh"

# A stack buffer, so that the stack protector guards main.
cat >"$work/p.c" <<'EOF'
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) { char b[64]; (void)argc; strcpy(b, argv[0]); puts(b); return 0; }
EOF
printf 'int cmdmsq_stand_in(void) { return 0; }\n' >"$work/l.c"
cc -shared -fPIC -Wl,-soname,libCmdMSQ.so.1 -o "$work/libCmdMSQ.so.1" "$work/l.c"

hard=(-O2 -fstack-protector-strong)
strict=-Wl,--no-as-needed
fails=0 n=0
# want accepted|refused COMPILER FLAGS...: builds p.c so and runs libc_only.
want() {
    local verdict=$1 cc=$2 got
    shift 2
    n=$((n + 1))
    "$cc" -o "$work/p$n" "$work/p.c" "$@"
    if (libc_only "$work/p$n"); then got=accepted; else got=refused; fi
    if [ "$got" = "$verdict" ]; then
        echo "ok     $cc $*: $got"
    else
        echo "FAILED $cc $*: $got, want $verdict"
        fails=$((fails + 1))
    fi
}
want accepted cc "${hard[@]}"
want accepted aarch64-linux-gnu-gcc "${hard[@]}"
want accepted arm-linux-gnueabihf-gcc "${hard[@]}"
want accepted aarch64-linux-gnu-gcc -O2 -fno-stack-protector
want refused aarch64-linux-gnu-gcc "${hard[@]}" $strict -lstdc++
want refused arm-linux-gnueabihf-gcc "${hard[@]}" $strict -lgcc_s
want refused cc "${hard[@]}" $strict -lgcc_s
want refused cc "${hard[@]}" $strict "$work/libCmdMSQ.so.1"

# names WANT NAME...: libc_names on a NEEDED list no build above gives.
names() {
    local verdict=$1 got
    shift
    if libc_names "$@"; then got=accepted; else got=refused; fi
    if [ "$got" = "$verdict" ]; then
        echo "ok     NEEDED $*: $got"
    else
        echo "FAILED NEEDED $*: $got, want $verdict"
        fails=$((fails + 1))
    fi
}
names accepted libc.so                              # musl
names accepted libc.so.6 ld-linux-x86-64.so.2
names accepted ld-linux.so.2 libc.so.6              # i386
names refused ld-linux-aarch64.so.1                 # the loader without libc
names refused libc.so.6 libm.so.6
names refused libc.so.6 ld-linux-aarch64.so.1.evil
names refused libc.so.6 libld-linux-aarch64.so.1
[ "$fails" -eq 0 ] || { echo "needs_check: $fails failed"; exit 1; }
echo "needs_check: ok"
