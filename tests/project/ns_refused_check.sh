#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/ns_refused_check.sh NO_UNSHARE
#
# scripts/ns-run where namespaces are refused (under NO_UNSHARE, the seccomp
# wrapper of tests/support/no_unshare.c, as in a container or a build
# chroot): it says so on one line and exits 69, which the tests count as a
# skip with that line as the reason; a GoogleTest listing still runs, so
# ctest still names each case. Where namespaces work, nothing changes.
# Its usage first: --help prints it and exits 0 running nothing; an unknown
# option or no command is a usage error (exit 2, the usage on stderr).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
wrap=$1
ns_run=$src/scripts/ns-run
fails=0
# same WHAT WANT GOT
same() {
    if [ "$2" = "$3" ]; then echo "ok     $1"; else
        printf 'FAILED %s: want\n%s\ngot\n%s\n' "$1" "$2" "$3"
        fails=$((fails + 1))
    fi
}

# usage WHAT WANT_STATUS WANT_STREAM ARG...: ns-run ARG... exits WANT_STATUS
# with the usage on WANT_STREAM (out or err) alone, running nothing.
usage() {
    local what=$1 want=$2 stream=$3 rc=0 stdout stderr usage_on other
    shift 3
    stdout=$("$ns_run" "$@" 2>"$tmp") || rc=$?
    stderr=$(cat "$tmp")
    if [ "$stream" = out ]; then usage_on=$stdout other=$stderr; else usage_on=$stderr other=$stdout; fi
    same "$what: exit status" "$want" "$rc"
    same "$what: the usage on std$stream" "usage: ns-run [--] COMMAND [ARG...]" \
        "$(printf '%s\n' "$usage_on" | grep '^usage:' || true)"
    if [ "$stream" = out ]; then
        same "$what: nothing on stderr" "" "$other"
    else
        same "$what: nothing on stdout" "" "$other"
    fi
}
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
usage "--help" 0 out --help
usage "--help ignores what follows" 0 out --help touch "$tmp.made"
same "--help runs nothing" no "$([ -e "$tmp.made" ] && echo yes || echo no)"
usage "an unknown option" 2 err --bogus true
usage "no command" 2 err
usage "-- alone" 2 err --
same "an unknown option: named" "ns-run: unknown option --bogus" "$("$ns_run" --bogus true 2>&1 | head -n 1)"

if "$wrap" unshare --ipc true 2>/dev/null; then
    echo "ns_refused_check: $wrap did not refuse unshare"; exit 1
fi
rc=0
out=$("$wrap" "$ns_run" true 2>&1) || rc=$?
same "refused: exit status" 69 "$rc"
same "refused: one line saying why" \
    "ns-run: skipped: no private IPC and mount namespace here (unshare: unshare failed: Operation not permitted)" "$out"
rc=0
# shellcheck disable=SC2016 # expanded by the inner shell
out=$("$wrap" "$ns_run" sh -c 'echo "listed ${CMDMSQ_PRIVATE_NS:-outside}"' sh --gtest_list_tests 2>&1) || rc=$?
same "refused: a listing runs, outside any namespace" "0 listed outside" "$rc $out"
# shellcheck disable=SC2016 # expanded by the inner shell
out=$("$ns_run" sh -c 'echo "$CMDMSQ_PRIVATE_NS $(stat -f -c %T /var)"' 2>&1) ||
    { [ $? -ne 69 ] || { echo "ns_refused_check: skipped: no namespaces here either: $out"; exit 77; }; }
same "allowed: the private namespace" "1 tmpfs" "$out"
[ "$fails" -eq 0 ]
