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
# arguments go to the benchmark program. Then gsm_MSQ as each build makes
# it (glibc dynamic and static, musl static): instructions, size and what
# it needs on the device; the musl one within 5% of its floor.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# musl-dev:arm64 needs arm64 among dpkg's architectures.
if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64 && apt-get update >/dev/null
fi
need_pkgs "${BASE_PKGS[@]}" libbenchmark-dev valgrind musl-tools musl-dev musl-dev:arm64 \
    gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu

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

bad=0
echo
awk -F, '
    # Rows look like "ModuleOpen_min",20,REAL,CPU,ns,...
    { gsub(/"/, "", $1) }
    $1 ~ /_min$/ { sub(/_min$/, "", $1); cpu[$1] = $4 }
    END {
        printf "%-14s %14s %14s %7s %9s  %s\n", "pair", "module (ns)", "bare (ns)", "ratio", "goal", "result"
        n = split("SendReceive Open OpenExisting", pair, " ")
        for (i = 1; i <= n; i++) {
            m = cpu["Module" pair[i]]; b = cpu["Bare" pair[i]]
            if (m == "" || b == "" || b <= 0) { printf "%-14s missing\n", pair[i]; bad = 1; continue }
            r = m / b
            ok = r <= 1.10
            if (!ok) bad = 1
            printf "%-14s %14.0f %14.0f %6.3fx %9s  %s\n", pair[i], m, b, r, "<= 1.10x", ok ? "pass" : "FAIL"
        }
        exit bad
    }' "$csv" || bad=1

# One gsm_MSQ run as each build makes it: glibc linked dynamically (the
# default), glibc static, and musl static (cmake/*-linux-musl.cmake), each
# beside msq_floor (bench/floor.c) built the same way. Instructions are
# callgrind's total Ir of the whole x86_64 process, both runs of
# scripts/measure.sh (the first creates the key file and the queue); the
# size is the stripped aarch64 file (mostly padding to the 64 KiB pages its
# linker aligns to) and its text+data+bss; "needs" is what the device must hold
# for it: the loader it names (PT_INTERP) and its NEEDED libraries. The musl
# build is held to the floor: at most 1.05 times its instructions.
static_builds() {
    local flavour arch dir toolchain args out=$CMDMSQ_ROOT/build/bench-builds/out missed=0
    rm -rf "$out" && mkdir -p "$out"
    for flavour in glibc glibc-static musl; do
        for arch in x86_64 aarch64; do
            dir=$CMDMSQ_ROOT/build/bench-builds/$flavour-$arch args=()
            case $flavour-$arch in
            glibc-x86_64 | glibc-static-x86_64) toolchain= ;;
            glibc*-aarch64) toolchain=aarch64-linux-gnu ;;
            musl-*) toolchain=$arch-linux-musl ;;
            esac
            [ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$CMDMSQ_ROOT/cmake/$toolchain.cmake")
            [ "$flavour" != glibc-static ] || args+=(-DCMAKE_EXE_LINKER_FLAGS=-static)
            cmake -S "$CMDMSQ_ROOT" -B "$dir" -DBUILD_TESTING=OFF -DCMDMSQ_FLOOR=ON \
                -DCMDMSQ_WERROR=ON -DCMAKE_BUILD_TYPE=Release "${args[@]}" >/dev/null
            cmake --build "$dir" -j"$(nproc)" --target gsm_MSQ msq_floor >/dev/null
        done
    done

    # ir FLAVOUR PROGRAM: "FIRST AGAIN", the two runs' instructions; the
    # queue must hold both records, or the work was not done.
    ir() {
        # shellcheck disable=SC2016 # expanded by the inner shell
        "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
            set -e
            mkdir /var/kiv
            for run in first again; do
                valgrind -q --tool=callgrind --callgrind-out-file="$2.$run" "$1" AT+CSQ
            done
            [ "$(ipcs -q | awk "\$1 ~ /^0x/ { n += \$6 } END { print n + 0 }")" = 2 ]
            echo "$(sed -n "s/^totals: *//p" "$2.first") $(sed -n "s/^totals: *//p" "$2.again")"
        ' bench "$2" "$out/$1"
    }
    needs() {
        local interp libs
        interp=$(elf_interp "$1") libs=$(elf_needed "$1" | paste -sd' ')
        echo "${interp##*/}${interp:+ }${libs:-nothing}"
    }
    echo
    echo "gsm_MSQ as each build makes it (Release; instructions on x86_64 under callgrind, size for aarch64)"
    printf '%-13s %9s %9s %13s %8s %8s  %s\n' build "Ir first" "Ir again" "floor" "file" "loaded" \
        "needs on the device"
    local first again ffirst fagain size loaded ratio verdict
    for flavour in glibc glibc-static musl; do
        dir=$CMDMSQ_ROOT/build/bench-builds/$flavour
        read -r first again < <(ir "$flavour" "$dir-x86_64/src/gsm_MSQ")
        read -r ffirst fagain < <(ir "$flavour-floor" "$dir-x86_64/bench/msq_floor")
        aarch64-linux-gnu-strip -o "$out/$flavour.stripped" "$dir-aarch64/src/gsm_MSQ"
        size=$(stat -c %s "$out/$flavour.stripped")
        loaded=$(aarch64-linux-gnu-size "$out/$flavour.stripped" | awk 'NR == 2 { print $4 }')
        printf '%-13s %9s %9s %13s %8s %8s  %s\n' "$flavour" "$first" "$again" "$ffirst/$fagain" \
            "$size" "$loaded" "$(needs "$dir-aarch64/src/gsm_MSQ")"
        [ "$flavour" = musl ] || continue
        for pair in "first run:$first:$ffirst" "files exist:$again:$fagain"; do
            IFS=: read -r what a b <<<"$pair"
            ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
            if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.05) }'; then verdict=pass; else
                verdict=FAIL missed=1
            fi
            printf '  musl static against its floor, %s: %sx (<= 1.05x) %s\n' "$what" "$ratio" "$verdict"
        done
    done
    return "$missed"
}
static_builds || bad=1
exit "$bad"
