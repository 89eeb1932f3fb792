#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/test.sh
#
# Runs every test the project has, each stage in a build directory of its
# own under build/, and ends with one line totalling them; above it every
# failed case with its stage and the kept log to read, and the skips counted
# by reason. Each stage's output is kept under build/STAGE/ (build.log,
# test.log or run.log), and every skipped case in build/skipped.txt.
# Installs the Debian packages it needs when run as root (scripts/packages).
# Every test runs in a private IPC and mount namespace (scripts/ns-run): the
# host's /var/kiv and queues are never touched.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# What the test command installs: scripts/packages.
"$CMDMSQ_ROOT/scripts/packages" test

started=$SECONDS

# One compiler cache for the preset stages of every clone, outside the
# checkout: the same sources compile once per compiler and flags
# (ccache_args, scripts/lib.sh).
mapfile -t launcher < <(ccache_args /var/cache/cmdmsq/ccache "$CMDMSQ_ROOT")

# Cases of one ctest run two at a time, each in namespaces of its own; the
# few that must run alone say so (RUN_SERIAL).
jobs=2
declare -A stage_log=() # STAGE -> the log its failures are read in

# log_for STAGE FILE: sets log to where STAGE's output is kept, in a
# directory of its own, the next run replacing the file.
log_for() {
    mkdir -p "$CMDMSQ_ROOT/build/$1"
    stage_log[$1]=$CMDMSQ_ROOT/build/$1/$2 log=$CMDMSQ_ROOT/build/$1/$2
}

# progress STAGE WHAT: one line as a stage moves on, with the time so far.
declare -A stage_started=() # STAGE -> SECONDS at its first progress line
progress() {
    local t=$((SECONDS - started))
    [ -n "${stage_started[$1]:-}" ] || stage_started[$1]=$SECONDS
    printf '=== %s: %s (elapsed %d:%02d)\n' "$1" "$2" $((t / 60)) $((t % 60))
}

# tally_stage STAGE FILE: tally (scripts/lib.sh), its count line ending
# with how long the stage took.
declare -A stage_took=() # STAGE -> seconds, for a stage of the second lane
tally_stage() {
    local t=${stage_took[$1]:-$((SECONDS - ${stage_started[$1]:-$SECONDS}))}
    local tally_note
    tally_note=$(printf ' in %d:%02d' $((t / 60)) $((t % 60)))
    tally "$@"
}

# broken STAGE WHY: a stage that gave no results counts as one failure.
broken() {
    echo "$1: $2"
    tally_failed=$((tally_failed + 1)) tally_broken+=("$1") tally_failures+=("$1: $2")
}

# stage PRESET [CMAKE_ARGS...]: configures, builds and tests one preset of
# CMakePresets.json in build/PRESET, and tallies its cases, converted once
# from ctest's JUnit. Quiet but for progress and counts; a failure shows the
# whole log.
stage() {
    local name=$1 build=$CMDMSQ_ROOT/build/$1 log
    shift
    log_for "$name" build.log
    progress "$name" building
    # Here the tests are the point: no GoogleTest is an error, not a skip.
    if ! (cd "$CMDMSQ_ROOT" && cmake --preset "$name" -DCMDMSQ_REQUIRE_TESTS=ON "${launcher[@]}" "$@" &&
        cmake --build --preset "$name" -j"$(nproc)") >"$log" 2>&1; then
        cat "$log"
        broken "$name" "build failed"
        return
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_ctest "$name" "$build/junit.xml" sh -c 'cd "$1" && ctest --preset "$2" -j"$4" --output-junit "$3"' \
        sh "$CMDMSQ_ROOT" "$name" "$build/junit.xml" "$jobs"
}

# run_ctest NAME JUNIT COMMAND...: runs COMMAND, a ctest that writes its
# JUnit to JUNIT, and tallies its cases as NAME, converted once from that
# file. Quiet but for progress and counts; a failure shows the whole log.
run_ctest() {
    local name=$1 junit=$2 log cases
    shift 2
    log_for "$name" test.log
    cases=$(mktemp)
    progress "$name" testing
    rm -f "$junit"
    "$@" >"$log" 2>&1 || true
    if [ -s "$junit" ] && "$CMDMSQ_ROOT/scripts/junit-cases" "$junit" >"$cases"; then
        tally_stage "$name" "$cases" || cat "$log"
    else
        cat "$log"
        broken "$name" "ctest gave no results"
    fi
    rm -f "$cases"
}

# cases NAME DIR [WRAPPER...]: runs the ctest of the built tree DIR again
# (through WRAPPER, e.g. as another user) and tallies its cases as NAME;
# the tests that cases_exclude (a ctest -E pattern) matches are left out.
cases() {
    local name=$1 dir=$2 exclude=()
    shift 2
    [ -z "${cases_exclude:-}" ] || exclude=(-E "$cases_exclude")
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_ctest "$name" "$dir/junit-$name.xml" sh -c 'cd "$1" && shift && "$@"' \
        sh "$dir" "$@" ctest -j"$jobs" --output-on-failure --output-junit "$dir/junit-$name.xml" "${exclude[@]}"
}

# as_packager: the native suite as a package build runs it: a plain tree
# of the sources (no .git), built and tested by user nobody in a build tree
# it owns, outside the checkout (whose parents nobody may not enter). Needs
# root to become nobody.
as_packager() {
    local top log
    if [ "$(id -u)" -ne 0 ]; then
        tally native-as-nobody <(echo "case skipped native-as-nobody: needs root to run as user nobody")
        return
    fi
    top=$(mktemp -d /tmp/cmdmsq-nobody.XXXXXX)
    ( . "$CMDMSQ_ROOT/tests/support/checks.sh" && source_copy "$CMDMSQ_ROOT" "$top/src" )
    chown -R nobody: "$top"
    chmod 755 "$top"
    # A compiler cache of nobody's own, beside root's: nobody may not write
    # root's, and root's builds never read what nobody could have written.
    local own=/var/cache/cmdmsq/ccache-nobody own_launcher=()
    if [ ${#launcher[@]} -gt 0 ] && mkdir -p "$own" && chown nobody:nogroup "$own" && chmod 700 "$own"; then
        mapfile -t own_launcher < <(ccache_args "$own" "$top")
    fi
    log_for native-as-nobody build.log
    progress native-as-nobody building
    # shellcheck disable=SC2016 # expanded by the inner shell
    if ! setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$top" \
        sh -c 'top=$1 jobs=$2 && shift 2 &&
               cmake -S "$top/src" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMDMSQ_WERROR=ON -DCMDMSQ_REQUIRE_TESTS=ON "$@" && cmake --build "$top/build" -j"$jobs"' \
        sh "$top" "$(nproc)" "${own_launcher[@]}" >"$log" 2>&1; then
        cat "$log"
        broken native-as-nobody "build failed"
    else
        cases native-as-nobody "$top/build" setpriv --reuid=nobody --regid=nogroup --clear-groups \
            env HOME="$top"
    fi
    rm -rf "$top"
}

# script_stage NAME WHAT COMMAND...: a stage run by a script of its own
# whose checks print their case lines themselves (the arm64 guest, the
# Debian packages, Buildroot); its timing lines are shown. Exit status 77
# is the script's whole-stage skip, after its skipped line. A run without
# case lines, or one that fails without a failed case, failed whole.
script_stage() {
    local name=$1 what=$2 log
    shift 2
    log_for "$name" run.log
    progress "$name" "$what"
    script_run "$log" "$@"
    script_result "$name"
}

# script_run LOG COMMAND...: COMMAND's output in LOG, its exit status in
# LOG.rc, for script_result to read.
script_run() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 </dev/null && echo 0 >"$log.rc" || echo $? >"$log.rc"
}

# script_result NAME: what script_stage shows and counts of NAME's run, from
# its log and exit status (build/NAME/run.log and run.log.rc).
script_result() {
    local name=$1 log=${stage_log[$1]} rc
    rc=$(cat "$log.rc" 2>/dev/null || echo 1)
    grep -E '^(guest: (kernel|qemu|.* ready)|boot-systemd: .* after [0-9]+ s$)' "$log" || true
    if ! grep -q '^case ' "$log" ||
        { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && ! grep -q '^case FAILED ' "$log"; }; then
        cat "$log"
        broken "$name" "the run did not finish (exit status $rc)"
    else
        tally_stage "$name" "$log" || cat "$log"
    fi
}

# The second lane: script stages run one after the other in the background
# while the first lane's stages run, for stages that mostly wait on one
# core (Buildroot's configure scripts, an emulated boot). Their progress
# and counts are shown once the first lane is through (lane_end).
lane=() lane_pid=
declare -A lane_what=()
# A run that stops early still ends with its second lane, never leaving it
# behind.
trap '[ -z "$lane_pid" ] || wait "$lane_pid" 2>/dev/null || true' EXIT
# lane_stage NAME WHAT COMMAND...: NAME joins the second lane.
lane_stage() {
    local log
    lane+=("$1") lane_what[$1]=$2
    log_for "$1" run.log
    rm -f "$log.rc" "$log.took"
    printf '%s\0' "${@:3}" >"$log.cmd"
}
# lane_start: runs the second lane's stages, in order, in the background.
lane_start() {
    local name log t cmd
    progress "second lane" "${lane[*]}, beside the stages below"
    (
        for name in "${lane[@]}"; do
            log=${stage_log[$name]} t=$SECONDS
            mapfile -d '' cmd <"$log.cmd"
            script_run "$log" "${cmd[@]}"
            echo $((SECONDS - t)) >"$log.took"
        done
    ) &
    lane_pid=$!
}
# lane_end: waits for the second lane, then shows and counts its stages.
lane_end() {
    local name
    [ -n "$lane_pid" ] || return 0
    progress "second lane" "waiting for ${lane[*]}"
    wait "$lane_pid" || true
    for name in "${lane[@]}"; do
        stage_took[$name]=$(cat "${stage_log[$name]}.took" 2>/dev/null || echo 0)
        echo "=== $name: ${lane_what[$name]} (second lane)"
        script_result "$name"
    done
}

# The second lane, started first: the br2-external tree in
# packaging/buildroot, built by Buildroot for real with Debian's aarch64
# cross compiler: the target's tools run, and a consumer builds against the
# staging.
lane_stage buildroot "preparing Buildroot, building a BusyBox image with the package" \
    "$CMDMSQ_ROOT/scripts/buildroot-check"

# That image booted on Debian's arm64 kernel: BusyBox init locks the queue
# before the consumer starts, without the group it stops, and a read-only
# root locks all the same.
lane_stage boot-busybox "booting the Buildroot image on the arm64 kernel" \
    "$CMDMSQ_ROOT/scripts/boot-busybox"

# Static analysis (scripts/lint.sh), one case: the second lane is through
# with Buildroot well before the first lane ends.
lint_case() {
    if "$CMDMSQ_ROOT/scripts/lint.sh"; then echo "case ok lint"; else echo "case FAILED lint"; fi
}
lane_stage lint "clang-tidy, cppcheck and shellcheck" lint_case
lane_start

# The whole suite for the device's processor, run under qemu-user: test
# programs and the gsm_MSQ they run are both aarch64. GoogleTest for the
# target is built from Debian's sources by the CMake build itself.
stage aarch64

# The same suite built as a 32-bit Arm program, under qemu-user: a 32-bit
# daemon on the device links the module too.
stage armhf

# The aarch64 test programs again, on Debian's arm64 kernel under full-system
# emulation, where the device's own kernel answers their system calls; and
# the 32-bit programs exchanging records with the 64-bit tools there.
script_stage guest "building the initramfs, booting the arm64 kernel" \
    "$CMDMSQ_ROOT/scripts/guest/run.sh" "$CMDMSQ_ROOT/build/aarch64"

# Native, and with it the aarch64 gsm_MSQ read back by native raw msgrcv:
# the record layout crosses from the target's ABI. Run as the aarch64 stage
# runs it (cmake/debian-cross.cmake): the cross loader with its own libc. The benchmarks are built
# and run once, briefly, so that they keep working (bench_smoke); their
# figures come from scripts/bench.sh.
stage native -DCMDMSQ_CROSS_TOOL="$CMDMSQ_ROOT/build/aarch64/src/gsm_MSQ" \
    "-DCMDMSQ_CROSS_EMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib" \
    -DCMDMSQ_BENCH=ON

# The tools built static against musl (cmake/*-linux-musl.cmake), one file
# each for a device of any C library: run by the native test programs in
# place of the native tools, on the host and under qemu-aarch64, then with
# the aarch64 test programs on the arm64 kernel (scripts/musl-check,
# scripts/guest/run.sh). Each checks that they name no loader and no library.
script_stage musl "building the static musl tools, the native suite against them" \
    "$CMDMSQ_ROOT/scripts/musl-check" musl
script_stage musl-aarch64 "building the static musl aarch64 tools, the native suite against them" \
    "$CMDMSQ_ROOT/scripts/musl-check" musl-aarch64
if [ -x "$CMDMSQ_ROOT/build/musl-aarch64/src/gsm_MSQ" ]; then
    script_stage musl-guest "booting the arm64 kernel with the static musl tools" \
        "$CMDMSQ_ROOT/scripts/guest/run.sh" "$CMDMSQ_ROOT/build/aarch64" "$CMDMSQ_ROOT/build/musl-aarch64/src"
else
    tally musl-guest <(echo "case skipped musl-guest: the musl-aarch64 stage built no tools")
fi

# The native suite again where a package build may run it: with new
# namespaces refused, as in a container or a build chroot (the seccomp
# wrapper tests/support/no_unshare.c), and as user nobody from a plain tree
# of the sources. Whatever needs what is missing there skips with its
# reason; nothing else may fail.
# The text tools' variants (variants_check) are not the namespaces' business:
# the native stage has run them.
cases_exclude='^variants_check$' cases native-no-namespaces "$CMDMSQ_ROOT/build/native" \
    "$CMDMSQ_ROOT/build/native/tests/no_unshare"
as_packager

# The Debian packages, built and checked as a packager would (scripts/deb.sh):
# the package's own tests, lintian, the arm64 cross build, the unpacked
# tools, two builds giving the same bytes. Its checks print their case lines.
script_stage debian "building the packages, native and arm64" "$CMDMSQ_ROOT/scripts/deb.sh"

# Those packages installed by apt on a Debian 12 system made by mmdebstrap,
# the integrator's steps of doc/integration.md run there, and the system
# booted under systemd-nspawn: the lock at boot, an upgrade, a wrong group,
# a purge, and the autopkgtest of debian/tests (scripts/boot/debian.sh).
script_stage boot-systemd "booting the packages on Debian 12 under systemd-nspawn" \
    "$CMDMSQ_ROOT/scripts/boot/debian.sh"

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the lock counter's threads under ThreadSanitizer.
stage asan-ubsan
stage tsan

# Each libFuzzer harness for a bounded time (CMDMSQ_FUZZ_SECONDS), from the
# checked-in seeds, under ASan and UBSan, with one line each of what it did.
stage fuzz
grep -ho 'fuzz_[a-z]*: [0-9]* executions in [^<]*' "$CMDMSQ_ROOT/build/fuzz/junit.xml" 2>/dev/null || true

lane_end

# The end of the output is what a reader looks at: what failed and where to
# read why, and what did not run here, counted by reason (each skipped case
# is listed in build/skipped.txt).
echo
printf '%s\n' "${tally_skips[@]}" >"$CMDMSQ_ROOT/build/skipped.txt"
if [ ${#tally_skips[@]} -gt 0 ]; then
    echo "skipped, by reason (each case in build/skipped.txt):"
    printf '%s\n' "${tally_skips[@]}" | awk '
        { stage = $0; sub(/: .*/, "", stage); why = substr($0, length(stage) + 3)
          sub(/^[^:]*: /, "", why)
          if (!(why in n)) order[++k] = why
          n[why]++; if (index(", " at[why] ", ", ", " stage ", ") == 0) at[why] = at[why] (at[why] == "" ? "" : ", ") stage }
        END { for (i = 1; i <= k; i++) printf "  %4d  %s [%s]\n", n[order[i]], order[i], at[order[i]] }'
fi
if [ ${#tally_failures[@]} -gt 0 ]; then
    echo "failed:"
    for f in "${tally_failures[@]}"; do
        printf '  %s\n        log: %s\n' "$f" "${stage_log[${f%%: *}]:-none}"
    done
    echo "failing stages: ${tally_broken[*]}"
fi
t=$((SECONDS - started))
printf 'total: %d passed, %d failed, %d skipped in %d:%02d\n' "$tally_passed" "$tally_failed" \
    "$tally_skipped" $((t / 60)) $((t % 60))
[ "$tally_failed" -eq 0 ]
