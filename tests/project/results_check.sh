#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/results_check.sh CASE_LINES_FIXTURE
#
# How scripts/test.sh counts, one check per way a result reaches the total:
# - ctest's JUnit, converted once by scripts/junit-cases: a passed, a failed,
#   a skipped GoogleTest case and a test skipped by its exit status;
# - the case lines a GoogleTest program prints itself in the arm64 guest
#   (tests/support/ns_main.cpp), from CASE_LINES_FIXTURE, whose cases pass,
#   fail, skip, and skip where they must run;
# and each time tally (scripts/lib.sh) on the lines: its count line and the
# skips it lists; then the rule of a stage script's exit status (report,
# skip_stage and cases_end, scripts/lib.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
fixture=$1
work=$(mktemp -d "$PWD/results_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0

# same WHAT WANT GOT: the two texts are the same, else both are shown.
same() {
    if [ "$2" = "$3" ]; then
        echo "ok     $1"
    else
        printf 'FAILED %s: want\n%s\ngot\n%s\n' "$1" "$2" "$3"
        fails=$((fails + 1))
    fi
}

# What ctest writes (3.25) for each kind of result, trimmed to the parts read.
cat >"$work/junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux-c++" tests="5">
	<testcase name="t.A.Passes" classname="t.A.Passes" time="0.1" status="run">
		<system-out>[       OK ] A.Passes (0 ms)
</system-out>
	</testcase>
	<testcase name="t.A.Fails" classname="t.A.Fails" time="0.1" status="fail">
		<failure message=""/>
		<system-out>t.cpp:5: Failure
</system-out>
	</testcase>
	<testcase name="t.A.Skips" classname="t.A.Skips" time="0.1" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] A.Skips
t.cpp:9: Skipped
needs real root
to run

[  SKIPPED ] A.Skips (0 ms)
</system-out>
	</testcase>
	<testcase name="t.A.SkipsInATrace" classname="t.A.SkipsInATrace" time="0.1" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] A.SkipsInATrace
t.cpp:12: Skipped
needs real root
Google Test trace:
t.cpp:11: row 3

[  SKIPPED ] A.SkipsInATrace (0 ms)
</system-out>
	</testcase>
	<testcase name="man_pages" classname="man_pages" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped: man (man-db) is not installed
</system-out>
	</testcase>
</testsuite>
XML
"$root/scripts/junit-cases" "$work/junit.xml" >"$work/junit.cases"
same "JUnit: one line per test" "case ok t.A.Passes
case FAILED t.A.Fails
case skipped t.A.Skips: needs real root to run
case skipped t.A.SkipsInATrace: needs real root
case skipped man_pages: skipped: man (man-db) is not installed" "$(cat "$work/junit.cases")"
same "JUnit: tallied" "stage: 1 passed, 1 failed, 3 skipped
status 1
stage: t.A.Skips: needs real root to run
stage: t.A.SkipsInATrace: needs real root
stage: man_pages: skipped: man (man-db) is not installed" \
    "$(tally stage "$work/junit.cases" || echo "status $?"; printf '%s\n' "${tally_skips[@]}")"

# A log shown on failure repeats the lines indented: those are not counted.
printf 'case ok t.A\n    case ok t.A\n    case FAILED t.B\nguest: 1 passed\n' >"$work/shown"
same "indented lines are not counted" "shown: 1 passed, 0 failed, 0 skipped" "$(tally shown "$work/shown")"

name=${fixture##*/}
# The fixture touches nothing (cmdmsq_touches_nothing): no namespace needed.
env CMDMSQ_CASE_LINES=1 CMDMSQ_MUST_RUN=Other.Case,Ends.MustRunButSkips \
    ${CMDMSQ_EMULATOR:-} "$fixture" >"$work/own.out" 2>&1 || true
grep '^case ' "$work/own.out" >"$work/own.cases" || true
same "own lines: one per case, a must-run skip failed" "case ok $name.Ends.Passes
case FAILED $name.Ends.Fails
case skipped $name.Ends.Skips: no such thing here
case FAILED $name.Ends.MustRunButSkips: skipped, but it must run here: pid 0
case skipped $name.Ends.SkipsInATrace: no such thing" "$(cat "$work/own.cases")"
tally_skips=()
same "own lines: tallied" "guest: 1 passed, 2 failed, 2 skipped
status 1
guest: $name.Ends.Skips: no such thing here
guest: $name.Ends.SkipsInATrace: no such thing" \
    "$(tally guest "$work/own.cases" || echo "status $?"; printf '%s\n' "${tally_skips[@]}")"

env CMDMSQ_CASE_LINES=1 CMDMSQ_CASE_PREFIX=other ${CMDMSQ_EMULATOR:-} \
    "$fixture" --gtest_filter=Ends.Passes >"$work/prefix.out" 2>&1 || true
same "own lines: a prefix of the runner's choosing" "case ok other.Ends.Passes" \
    "$(grep '^case ' "$work/prefix.out" || true)"
${CMDMSQ_EMULATOR:-} "$fixture" >"$work/quiet.out" 2>&1 || true
same "own lines: none unless asked for" "" "$(grep '^case ' "$work/quiet.out" || true)"
# stage BODY: the lines and exit status of a stage script whose cases
# are BODY.
stage() {
    local rc=0
    bash -c '. "$1/scripts/lib.sh" && case_prefix=st. && eval "$2"' stage "$root" "$1" || rc=$?
    echo "status $rc"
}
same "stage: every case passed" "case ok st.a
case skipped st.b: not here
status 0" "$(stage 'report ok a; report skipped b "not here"; cases_end')"
same "stage: a failed case" "case ok st.a
case FAILED st.b: why
case ok st.c
status 1" "$(stage 'report ok a; report FAILED b why; report ok c; cases_end')"
same "stage: no case at all" "case FAILED st: no case was reported
status 1" "$(stage 'cases_end')"
same "stage: skipped whole" "case skipped st: not here
status 77" "$(stage 'skip_stage "not here"; report ok a')"
same "stage: a set-up step failed" "case FAILED st.root: no root
status 1" "$(stage 'abort root "no root"; report ok a')"
# Relayed: a name already under the prefix keeps it once; other lines
# are left out.
printf 'case ok st.x.one\nnoise\n' >"$work/own"
printf 'case FAILED two: why\n' >"$work/other"
same "stage: another script's cases relayed" "case ok st.x.one
case FAILED st.sub.two: why
status 1" "$(stage "relay '$work/own'; relay '$work/other' sub.; cases_end")"
[ "$fails" -eq 0 ]
