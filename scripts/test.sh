#!/usr/bin/env bash
# usage: scripts/test.sh
#
# Runs every test the project has, each stage in a build directory of its
# own under build/, and ends with one line totalling them. Installs the Debian
# packages it needs when run as root. Every test runs in a private IPC and
# mount namespace (scripts/ns-run): the host's /var/kiv and queues are never
# touched.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" libgtest-dev googletest clang libclang-rt-14-dev \
    g++-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf \
    qemu-user libbenchmark-dev python3 \
    clang-tidy cppcheck

passed=0 failed=0 skipped=0 broken=()

# stage PRESET [CMAKE_ARGS...]: configures, builds and tests one preset of
# CMakePresets.json in build/PRESET, and adds its counts to the total.
stage() {
    local name=$1 log sum f t
    shift
    echo "=== $name"
    log=$(mktemp)
    if (cd "$CMDMSQ_ROOT" && cmake --preset "$name" "$@" && cmake --build --preset "$name" -j"$(nproc)") \
        >"$log" 2>&1; then
        (cd "$CMDMSQ_ROOT" && ctest --preset "$name") | tee "$log" || true
    else
        cat "$log"
        echo "$name: build failed"
    fi
    # ctest's own summary: "N% tests passed, F tests failed out of T".
    sum=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1 || true)
    rm -f "$log"
    if [ -z "$sum" ]; then
        failed=$((failed + 1)); broken+=("$name"); return
    fi
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$sum")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$sum")
    passed=$((passed + t - f)); failed=$((failed + f))
    [ "$f" -eq 0 ] || broken+=("$name")
}

# check NAME COMMAND...: a step that is not a preset; counts as one test.
check() {
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1)); broken+=("$name")
    fi
}

# guest: the arm64 kernel stage (scripts/arm64-guest.sh); the counts of its
# closing line join the total. A run that ends without them failed.
guest() {
    local log sum rc=0 p f k
    echo "=== guest"
    log=$(mktemp)
    "$CMDMSQ_ROOT/scripts/arm64-guest.sh" "$CMDMSQ_ROOT/build/aarch64" 2>&1 | tee "$log" ||
        rc=$?
    sum=$(sed -n 's/^guest: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' \
        "$log" | tail -n1)
    rm -f "$log"
    if [ -z "$sum" ]; then
        failed=$((failed + 1)); broken+=(guest); return
    fi
    read -r p f k <<<"$sum"
    [ "$rc" -eq 0 ] || [ "$f" -gt 0 ] || f=1
    passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + k))
    [ "$f" -eq 0 ] || broken+=(guest)
}

# cross_gtest NAME TRIPLE: GoogleTest for a target, built from Debian's
# googletest sources (nothing is downloaded) into build/gtest-NAME and kept
# between runs.
cross_gtest() {
    local src=/usr/src/googletest dir="$CMDMSQ_ROOT/build/gtest-$1"
    [ -f "$dir/prefix/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
    cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$CMDMSQ_ROOT/cmake/$2.cmake" \
        -DCMAKE_INSTALL_PREFIX="$dir/prefix" >/dev/null &&
        cmake --build "$dir/build" -j"$(nproc)" >/dev/null &&
        cmake --install "$dir/build" >/dev/null
}

# The whole suite for the device's processor, run under qemu-user: test
# programs and the gsm_MSQ they run are both aarch64.
cross_gtest aarch64 aarch64-linux-gnu
stage aarch64

# The same suite built as a 32-bit Arm program, under qemu-user: a 32-bit
# daemon on the device links the module too.
cross_gtest armhf arm-linux-gnueabihf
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
# checked-in seeds, under ASan and UBSan; and static analysis.
stage fuzz
check lint "$CMDMSQ_ROOT/scripts/lint.sh"

echo
[ ${#broken[@]} -eq 0 ] || echo "failing stages: ${broken[*]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
