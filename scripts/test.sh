#!/usr/bin/env bash
# usage: scripts/test.sh
#
# Runs every test the project has, each stage in a build directory of its
# own under build/, and ends with one line totalling them, each skip's reason
# listed above it. Installs the Debian packages it needs when run as root.
# Every test runs in a private IPC and mount namespace (scripts/ns-run): the
# host's /var/kiv and queues are never touched.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" libgtest-dev googletest clang libclang-rt-14-dev \
    g++-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf \
    qemu-user qemu-system-arm cpio libbenchmark-dev python3 \
    clang-tidy cppcheck man-db groff-base

passed=0 failed=0 skipped=0 broken=() skips=()
started=$SECONDS

# progress STAGE WHAT: one line as a stage moves on, with the time so far.
progress() {
    local t=$((SECONDS - started))
    printf '=== %s: %s (elapsed %d:%02d)\n' "$1" "$2" $((t / 60)) $((t % 60))
}

# count_tap STAGE FILE: adds a stage's results, written as TAP lines in
# FILE, to the total: "ok N - NAME", "not ok N - NAME", "ok N - NAME # SKIP
# REASON"; other lines are ignored. Any stage can report this way, a ctest
# preset (junit_tap below) or a script of its own.
count_tap() {
    local stage=$1 line p=0 f=0 s=0
    while IFS= read -r line; do
        case $line in
        "not ok"*) f=$((f + 1)) ;;
        ok*" # SKIP"*)
            s=$((s + 1))
            line=${line#ok * - }
            skips+=("$stage: ${line%% # SKIP *}: ${line#* # SKIP }")
            ;;
        ok*) p=$((p + 1)) ;;
        esac
    done <"$2"
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    [ "$f" -eq 0 ] || broken+=("$stage")
    echo "$stage: $p passed, $f failed, $s skipped"
}

# junit_tap FILE: ctest's JUnit results as TAP. A skipped GoogleTest case
# gives the message it was skipped with, another skipped test its last line.
junit_tap() {
    python3 - "$1" <<'PY'
import re, sys, xml.etree.ElementTree as ET
for n, case in enumerate(ET.parse(sys.argv[1]).getroot().iter("testcase"), 1):
    name, status = case.get("name"), case.get("status")
    out = case.findtext("system-out") or ""
    if case.find("skipped") is not None or status == "disabled":
        why = re.search(r": Skipped\n(.*?)\n?\[  SKIPPED \]", out, re.S)
        lines = out.strip().splitlines()
        why = why.group(1) if why else lines[-1] if lines else status
        print(f"ok {n} - {name} # SKIP {' '.join(why.split())}")
    else:
        print(f"{'ok' if status == 'run' else 'not ok'} {n} - {name}")
PY
}

# stage PRESET [CMAKE_ARGS...]: configures, builds and tests one preset of
# CMakePresets.json in build/PRESET, and adds its counts to the total. Quiet
# but for progress and counts; a failure shows the whole log.
stage() {
    local name=$1 build=$CMDMSQ_ROOT/build/$1 log tap
    shift
    log=$(mktemp) tap=$(mktemp)
    progress "$name" building
    # Here the tests are the point: no GoogleTest is an error, not a skip.
    if ! (cd "$CMDMSQ_ROOT" && cmake --preset "$name" -DCMDMSQ_REQUIRE_TESTS=ON "$@" &&
        cmake --build --preset "$name" -j"$(nproc)") >"$log" 2>&1; then
        cat "$log"
        echo "$name: build failed"
        failed=$((failed + 1)) broken+=("$name")
        rm -f "$log" "$tap"
        return
    fi
    progress "$name" testing
    rm -f "$build/junit.xml"
    (cd "$CMDMSQ_ROOT" && ctest --preset "$name" --output-junit "$build/junit.xml") >"$log" 2>&1 || true
    if [ -s "$build/junit.xml" ] && junit_tap "$build/junit.xml" >"$tap"; then
        ! grep -q '^not ok' "$tap" || cat "$log"
        count_tap "$name" "$tap"
    else
        cat "$log"
        echo "$name: ctest gave no results"
        failed=$((failed + 1)) broken+=("$name")
    fi
    rm -f "$log" "$tap"
}

# check NAME COMMAND...: a step that is not a preset; counts as one test.
check() {
    local name=$1
    shift
    progress "$name" testing
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)) broken+=("$name")
    fi
}

# guest: the arm64 kernel stage (scripts/arm64-guest.sh). Its result lines
# become TAP for count_tap; its timing lines are shown. A run that ends
# without its closing counts, or fails without a failed test, failed whole.
guest() {
    local log tap rc=0
    log=$(mktemp) tap=$(mktemp)
    progress guest "building the initramfs, booting the arm64 kernel"
    "$CMDMSQ_ROOT/scripts/arm64-guest.sh" "$CMDMSQ_ROOT/build/aarch64" >"$log" 2>&1 || rc=$?
    grep -E '^guest: (kernel|qemu|.* ready)' "$log" || true
    awk '$1 == "ok" { print "ok " ++n " - " $2 }
         $1 == "FAILED" { print "not ok " ++n " - " $2 }
         $1 == "skipped" { name = $2; sub(/:$/, "", name); why = $0
                           sub(/^skipped +[^ ]+ /, "", why); print "ok " ++n " - " name " # SKIP " why }' \
        "$log" >"$tap"
    if ! grep -qE '^guest: [0-9]+ passed' "$log" || { [ "$rc" -ne 0 ] && ! grep -q '^not ok' "$tap"; }; then
        cat "$log"
        echo "guest: the run did not finish (exit status $rc)"
        failed=$((failed + 1)) broken+=(guest)
    else
        ! grep -q '^not ok' "$tap" || cat "$log"
        count_tap guest "$tap"
    fi
    rm -f "$log" "$tap"
}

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
guest

# Native, and with it the aarch64 gsm_MSQ read back by native raw msgrcv:
# the record layout crosses from the target's ABI. The benchmarks are built
# and run once, briefly, so that they keep working (bench_smoke); their
# figures come from scripts/bench.sh.
stage native -DCMDMSQ_CROSS_TOOL="$CMDMSQ_ROOT/build/aarch64/src/gsm_MSQ" \
    "-DCMDMSQ_CROSS_EMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu" -DCMDMSQ_BENCH=ON

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the lock counter's threads under ThreadSanitizer.
stage asan-ubsan
stage tsan

# Each libFuzzer harness for a bounded time (CMDMSQ_FUZZ_SECONDS), from the
# checked-in seeds, under ASan and UBSan, with one line each of what it did;
# and static analysis.
stage fuzz
grep -ho 'fuzz_[a-z]*: [0-9]* executions in [^<]*' "$CMDMSQ_ROOT/build/fuzz/junit.xml" 2>/dev/null || true
check lint "$CMDMSQ_ROOT/scripts/lint.sh"

echo
[ ${#skips[@]} -eq 0 ] || printf 'skipped: %s\n' "${skips[@]}"
[ ${#broken[@]} -eq 0 ] || echo "failing stages: ${broken[*]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
