#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/watchdog_check.sh
#
# scripts/watchdog, the limit of the stages that boot or run a whole suite:
# it ends a command that has been silent for longer than its stretch, the
# whole process group of it, and lets one that keeps talking run for as
# long as it takes, its status passed on. The stretches are a few seconds
# and the slow command talks several times a second, so the outcome never
# depends on how fast the machine is.
set -uo pipefail
wd=$(cd "$(dirname "$0")/../.." && pwd)/scripts/watchdog
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
bad() { echo "FAILED: $*"; failed=1; }

# gone PID: PID has ended (no such process, or a zombie awaiting its reaper).
gone() {
    local state
    for _ in $(seq 50); do
        state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
        [ "$state" = Z ] && return 0
        sleep 0.1
    done
    return 1
}

# run NAME WANT_STATUS [OPTION VALUE]... SECONDS COMMAND...: the watchdog over
# COMMAND, its output in $tmp/NAME.log (the file watched), its own
# standard error in $tmp/NAME.err; a wrong status fails NAME.
run() {
    local name=$1 want=$2 rc=0
    shift 2
    local args=()
    while [[ $1 == -? ]]; do args+=("$1" "$2"); shift 2; done
    "$wd" "${args[@]}" "$1" "$tmp/$name.log" "${@:2}" >"$tmp/$name.log" 2>"$tmp/$name.err" <"$tmp/input" || rc=$?
    [ "$rc" -eq "$want" ] || bad "$name: exit status $rc, not $want; output: $(cat "$tmp/$name.log" "$tmp/$name.err")"
}
echo 'from stdin' >"$tmp/input"

# Silent after its first line: ended, 124, with the line that says why,
# its background child (the same process group) ended with it.
run silent 124 2 sh -c 'sleep 600 & echo $! >"$0"; echo started; wait' "$tmp/silent.child"
grep -qx started "$tmp/silent.log" || bad "silent: its first line is missing"
grep -q "showed nothing new for 2 s" "$tmp/silent.err" || bad "silent: no line saying why: $(cat "$tmp/silent.err")"
gone "$(cat "$tmp/silent.child")" || bad "silent: its child still runs after the watchdog ended it"

# Never writes at all: a missing file is silence too.
run mute 124 1 sleep 600

# Ignores SIGTERM: SIGKILL after the grace.
run deaf 124 -k 1 2 sh -c 'trap "" TERM; echo deaf; sleep 600'

# Talks four times a second for several stretches, then exits 3: never
# ended, every line there, its status passed on.
run talking 3 4 sh -c 'i=0; while [ $i -lt 40 ]; do echo "line $i"; i=$((i + 1)); sleep 0.25; done; exit 3'
[ "$(wc -l <"$tmp/talking.log")" -eq 40 ] || bad "talking: $(wc -l <"$tmp/talking.log") of 40 lines"
[ ! -s "$tmp/talking.err" ] || bad "talking: the watchdog said: $(cat "$tmp/talking.err")"

# Silent where its output goes, but writing below a directory also
# watched (-w): a directory's files count, so it runs to its end.
mkdir -p "$tmp/side/sub"
run side 0 -w "$tmp/side" 4 sh -c 'for i in $(seq 40); do echo "$i" >>"$0"; sleep 0.25; done' "$tmp/side/sub/log"
[ "$(wc -l <"$tmp/side/sub/log")" -eq 40 ] || bad "side: $(wc -l <"$tmp/side/sub/log") of 40 lines"

# Standard input reaches the command; a quick success is 0.
run stdin 0 5 cat
grep -qx 'from stdin' "$tmp/stdin.log" || bad "stdin: the command did not read the watchdog's input"

# The command starts with the signals as the watchdog was given them: an
# asynchronous command of a shell would have SIGINT and SIGQUIT ignored.
# The caller's are what the same command gets started from here without
# the watchdog: not this shell's own (bash ignores SIGQUIT for itself, not
# for what it starts), nor /proc/self/status read in $(awk ...), which is
# awk's (gawk ignores SIGPIPE).
run signals 0 5 sh -c 'exec cat /proc/self/status'
sh -c 'exec cat /proc/self/status' >"$tmp/direct.status"
mine=$(awk '$1 == "SigIgn:" { print $2 }' "$tmp/direct.status")
theirs=$(awk '$1 == "SigIgn:" { print $2 }' "$tmp/signals.log")
[ "$theirs" = "$mine" ] || bad "signals: the command ignores $theirs, the caller $mine"

# A signal that ends the watchdog ends the command's group too.
"$wd" 600 "$tmp/ended.log" sh -c 'echo $$ >"$0"; sleep 600' "$tmp/ended.pid" >"$tmp/ended.log" 2>&1 &
watchdog=$!
for _ in $(seq 100); do [ -s "$tmp/ended.pid" ] && break; sleep 0.1; done
kill -TERM "$watchdog"
wait "$watchdog"
[ -s "$tmp/ended.pid" ] && gone "$(cat "$tmp/ended.pid")" || bad "ended: the command outlived the watchdog"

# A usage error is the watchdog's own, 125, as timeout(1) has it.
run usage 125 5

[ "$failed" -eq 0 ] && echo "watchdog_check: silent, mute, deaf, talking, side, stdin, signals, ended and usage cases passed"
exit "$failed"
