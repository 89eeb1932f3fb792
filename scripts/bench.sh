#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/bench.sh [BENCHMARK_ARGS...]
#
# Builds bench/ (Google Benchmark, build type Release) and runs the module
# against the bare system calls in a private namespace (scripts/ns-run), then
# prints each pair's ratio: the goal is the module within 10% of the calls.
# Exits non-zero when a pair misses it. Time on a shared machine wanders,
# and only ever upwards: the pairs run interleaved in random order, in 20
# short repetitions each, and the ratio is of the fastest repetitions' CPU
# times (which include the system calls' time in the kernel). Extra
# arguments go to the benchmark program.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" libbenchmark-dev

build="$CMDMSQ_ROOT/build/bench"
cmake -S "$CMDMSQ_ROOT" -B "$build" -DBUILD_TESTING=OFF -DCMDMSQ_BENCH=ON \
    -DCMDMSQ_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target cmdmsq_bench >/dev/null

csv="$build/bench.csv"
"$CMDMSQ_ROOT/scripts/ns-run" "$build/bench/cmdmsq_bench" \
    --benchmark_repetitions=20 --benchmark_min_time=0.1 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$csv" --benchmark_out_format=csv "$@"

echo
awk -F, '
    # Rows look like "ModuleOpen_min",20,REAL,CPU,ns,...
    { gsub(/"/, "", $1) }
    $1 ~ /_min$/ { sub(/_min$/, "", $1); cpu[$1] = $4 }
    END {
        printf "%-12s %14s %14s %7s %9s  %s\n", "pair", "module (ns)", "bare (ns)", "ratio", "goal", "result"
        n = split("SendReceive Open", pair, " ")
        for (i = 1; i <= n; i++) {
            m = cpu["Module" pair[i]]; b = cpu["Bare" pair[i]]
            if (m == "" || b == "" || b <= 0) { printf "%-12s missing\n", pair[i]; bad = 1; continue }
            r = m / b
            ok = r <= 1.10
            if (!ok) bad = 1
            printf "%-12s %14.0f %14.0f %6.3fx %9s  %s\n", pair[i], m, b, r, "<= 1.10x", ok ? "pass" : "FAIL"
        }
        exit bad
    }' "$csv"
