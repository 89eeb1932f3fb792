#!/usr/bin/env bash
# usage: tests/guest/report_check.sh
#
# scripts/guest/report.awk against small consoles, one case per line of the
# table: the closing counts and exit status it must give, and a line it must
# print. The guest's console ends lines in CR LF, as these do.
set -euo pipefail
awk_file=$(cd "$(dirname "$0")/../.." && pwd)/scripts/guest/report.awk
must=Peek.MustRun
fails=0

# check NAME WANT_STATUS WANT_TOTAL WANT_LINE CONSOLE (\n-separated)
check() {
    local out st=0
    out=$(printf "$5" | sed 's/$/\r/' | awk -v must="$must" -f "$awk_file") || st=$?
    if [ "$st" -ne "$2" ] || ! grep -qxF "guest: $3" <<<"$out" || ! grep -qF -- "$4" <<<"$out"; then
        printf 'FAILED %s: status %s (want %s), want "guest: %s" and "%s" in:\n%s\n' \
            "$1" "$st" "$2" "$3" "$4" "$out"
        fails=$((fails + 1))
    else
        echo "ok     $1"
    fi
}

R='@@guest run t\n' X='@@guest exit t 0 1.0 2.0\n' E='@@guest end 3.0\n'
check "cases counted one by one" 0 "2 passed, 0 failed, 1 skipped" "skipped  A.C: no tool here" \
    "$R[ RUN      ] A.A\n[       OK ] A.A (3 ms)\n[ RUN      ] A.B\n[       OK ] A.B (0 ms)\n[ RUN      ] A.C\nt.cpp:9: Skipped\nno tool here\n[  SKIPPED ] A.C (0 ms)\n$X$E"
check "a failed case shows its output" 1 "0 passed, 1 failed, 0 skipped" "    t.cpp:5: Failure" \
    "$R[ RUN      ] A.A\nt.cpp:5: Failure\n[  FAILED  ] A.A (1 ms)\n[  FAILED  ] A.A\n@@guest exit t 1 1.0 2.0\n$E"
check "a parameterised failure is named without its parameter" 1 "0 passed, 1 failed, 0 skipped" \
    "FAILED   C/F.T/x" "$R[ RUN      ] C/F.T/x\n[  FAILED  ] C/F.T/x, where GetParam() = 1 (2 ms)\n@@guest exit t 1 1.0 2.0\n$E"
check "a crash inside a case fails it" 1 "1 passed, 1 failed, 0 skipped" "FAILED   A.B: no result" \
    "$R[ RUN      ] A.A\n[       OK ] A.A (3 ms)\n[ RUN      ] A.B\n@@guest exit t 139 1.0 2.0\n$E"
check "a non-zero exit after passing cases fails" 1 "1 passed, 1 failed, 0 skipped" "FAILED   t: exit status 2" \
    "$R[ RUN      ] A.A\n[       OK ] A.A (3 ms)\n@@guest exit t 2 1.0 2.0\n$E"
check "a program without cases counts by its exit status" 1 "0 passed, 1 failed, 0 skipped" "FAILED   t: exit status 1" \
    "$R@@guest exit t 1 1.0 2.0\n$E"
check "a check of the init script" 0 "1 passed, 0 failed, 0 skipped" "ok       x.y" "@@guest run x.y\n@@guest case x.y ok 1.0 2.0\n$E"
check "a case that must run here may not skip" 1 "0 passed, 1 failed, 0 skipped" "FAILED   Peek.MustRun: skipped, but" \
    "$R[ RUN      ] Peek.MustRun\nt.cpp:9: Skipped\npid 0\n[  SKIPPED ] Peek.MustRun (0 ms)\n$X$E"
check "no end marker: /init died" 1 "1 passed, 1 failed, 0 skipped" "before its end marker" \
    "$R[ RUN      ] A.A\n[       OK ] A.A (3 ms)\n$X"
check "kernel lines outside a program are ignored" 0 "1 passed, 0 failed, 0 skipped" "ok       A.A" \
    "[  SKIPPED ] Z.Z (1 ms)\n$R[ RUN      ] A.A\n[       OK ] A.A (3 ms)\n$X$E"
[ "$fails" -eq 0 ]
