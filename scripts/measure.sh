#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/measure.sh [BUILD_TYPE]
#
# Holds one whole gsm_MSQ run to the floor: bench/floor.c, the same system
# calls in plain C, built and linked the same way in the same build (default
# build type Release). Prints a table of figure, goal and result, and exits
# non-zero when a goal is missed. Then shows, held to no goal, what a
# gsm_MSQ_peek listing costs as the message limit (msgmax) grows, and holds
# what a drain's wait for its reader costs to goals of its own: keeping up
# with a steady reader, a stalled reader's wake-ups per second (each also
# with the drain run as another user than the pipe's), and a drain into a
# pipe against one into a file; and a drain against a plain C loop of
# msgrcv and write (bench/drain_floor.c), with PEEK_BEFORE=PATH another
# build's figures beside them.
#
# Instructions are callgrind's total Ir of a whole process, loader and libc
# start-up included, which do not drift from run to run as wall time does.
# Each program runs twice with the same argument in a fresh private namespace
# (scripts/ns-run) where /var/kiv exists: the first run creates the key file
# and the queue, the second finds both.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" valgrind python3 strace gcc-aarch64-linux-gnu g++-aarch64-linux-gnu \
    binutils-aarch64-linux-gnu

type=${1:-Release}
native="$CMDMSQ_ROOT/build/measure"
cross="$CMDMSQ_ROOT/build/measure-aarch64"
out="$native/out"
arg="AT+CSQ"

build() { # build DIR [CMAKE_ARGS...]
    local dir=$1
    shift
    cmake -S "$CMDMSQ_ROOT" -B "$dir" -DBUILD_TESTING=OFF -DCMDMSQ_FLOOR=ON \
        -DCMDMSQ_WERROR=ON -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target gsm_MSQ msq_floor drain_floor gsm_MSQ_peek >/dev/null
}
build "$native"
build "$cross" -DCMAKE_TOOLCHAIN_FILE="$CMDMSQ_ROOT/cmake/aarch64-linux-gnu.cmake"
rm -rf "$out" && mkdir -p "$out"

# run NAME PROGRAM: both runs of PROGRAM under callgrind, then both under
# memcheck, each pair in a namespace of its own; the queue must hold both
# records afterwards, or the program did not do the work being counted.
run() {
    local name=$1 prog=$2 tool
    for tool in callgrind memcheck; do
        "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
            set -e
            mkdir /var/kiv
            for run in first again; do
                if [ "$2" = callgrind ]; then
                    valgrind -q --tool=callgrind --callgrind-out-file="$4.$2.$run" "$1" "$3"
                else
                    valgrind --tool=memcheck --log-file="$4.$2.$run" "$1" "$3"
                fi
            done
            ipcs -q | awk "\$1 ~ /^0x/ { n += \$6 } END { print n + 0 }" >"$4.$2.records"
        ' measure "$prog" "$tool" "$arg" "$out/$name"
        [ "$(cat "$out/$name.$tool.records")" = 2 ] || {
            echo "$name under $tool did not post both records" >&2
            exit 1
        }
    done
}
run gsm_MSQ "$native/src/gsm_MSQ"
run floor "$native/bench/msq_floor"

ir() { sed -n 's/^totals: *//p' "$out/$1.callgrind.$2"; }
allocs() { sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$out/$1.memcheck.$2" | tr -d ,; }
stripped() {
    aarch64-linux-gnu-strip -o "$out/$1.aarch64.stripped" "$2"
    stat -c %s "$out/$1.aarch64.stripped"
}
loaded() { # text + data + bss, what the device maps and uses
    aarch64-linux-gnu-size "$1" | awk 'NR == 2 { print $4 }'
}

missed=0
row() { # row FIGURE GSM_MSQ FLOOR GOAL_RATIO
    local ratio verdict
    ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.3f", a / b }')
    if awk -v r="$ratio" -v g="$4" 'BEGIN { exit !(r <= g) }'; then verdict=pass; else
        verdict=FAIL missed=1
    fi
    printf '%-36s %10s %10s %7s %10s  %s\n' "$1" "$2" "$3" "${ratio}x" "<= ${4}x" "$verdict"
}
row_exact() { # row_exact FIGURE VALUE GOAL_VALUE
    local verdict=pass
    [ "$2" = "$3" ] || { verdict=FAIL missed=1; }
    printf '%-36s %10s %10s %7s %10s  %s\n' "$1" "$2" "" "" "$3" "$verdict"
}
info() { # info FIGURE GSM_MSQ FLOOR: shown, not held to a goal
    printf '%-36s %10s %10s %7s %10s  %s\n' "$1" "$2" "$3" \
        "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.3f", a / b }')x" "-" "info"
}

echo "build type $type; argument \"$arg\"; $(uname -m) under valgrind, sizes for aarch64"
printf '%-36s %10s %10s %7s %10s  %s\n' figure gsm_MSQ floor ratio goal result
row "instructions (Ir), first run" "$(ir gsm_MSQ first)" "$(ir floor first)" 1.05
row "instructions (Ir), files exist" "$(ir gsm_MSQ again)" "$(ir floor again)" 1.05
row_exact "heap allocations, first run" "$(allocs gsm_MSQ first)" 0
row_exact "heap allocations, files exist" "$(allocs gsm_MSQ again)" 0
row_exact "NEEDED, $(uname -m)" "$(elf_needed "$native/src/gsm_MSQ" | paste -sd, -)" libc.so.6
row_exact "NEEDED, aarch64" "$(elf_needed "$cross/src/gsm_MSQ" | paste -sd, -)" libc.so.6
row "aarch64 stripped file (bytes)" "$(stripped gsm_MSQ "$cross/src/gsm_MSQ")" \
    "$(stripped floor "$cross/bench/msq_floor")" 1.10
# Most of the file is padding to the 64 KiB pages the aarch64 linker aligns
# to; this row shows what the code and data themselves weigh.
info "aarch64 text+data+bss (bytes)" "$(loaded "$cross/src/gsm_MSQ")" "$(loaded "$cross/bench/msq_floor")"

# A listing of 32 records at three message limits: the default, 128 MiB and
# the largest the kernel takes. Each copy's room follows the queue's bytes in
# use, not msgmax, so the cost must not grow with it. Instructions under
# callgrind, and the wall time of one plain run, in a namespace of its own.
peek_cost() { # peek_cost MSGMAX: prints "INSTRUCTIONS SECONDS STATUS"
    "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
        mkdir /var/kiv || exit 1
        i=0
        while [ "$i" -lt 32 ]; do "$1" "AT+$i" || exit 1; i=$((i + 1)); done
        echo "$3" >/proc/sys/kernel/msgmax || exit 1
        valgrind -q --tool=callgrind --callgrind-out-file="$4" "$2" >/dev/null 2>&1
        s=$(date +%s.%N)
        "$2" >/dev/null 2>&1
        rc=$?
        e=$(date +%s.%N)
        ir=$(sed -n "s/^totals: *//p" "$4")
        awk -v ir="${ir:-?}" -v s="$s" -v e="$e" -v rc="$rc" \
            "BEGIN { printf \"%s %.4f %s\\n\", ir, e - s, rc }"
    ' measure "$native/src/gsm_MSQ" "$native/src/gsm_MSQ_peek" "$1" "$out/peek.$1.callgrind"
}
echo
echo "gsm_MSQ_peek, a listing of 32 records against msgmax (shown, no goal)"
printf '%-36s %14s %10s %7s\n' msgmax instructions seconds status
for limit in 8192 134217728 2147483647; do
    read -r ir secs rc < <(peek_cost "$limit")
    printf '%-36s %14s %10s %7s\n' "$limit" "$ir" "$secs" "$rc"
done

# The drain waits for a pipe's reader before each take, and Linux wakes no
# one when a pipe empties: the wait looks again and again. Two figures keep
# that cheap: 2,000 records (msgmnb raised for them) drained into "| cat"
# against into a file, the fastest of three runs each; and a reader that
# holds the pipe open and never reads, the drain's context switches over
# 4 s once it has waited 1 s.
drain_wait() { # prints "FILE_SECONDS PIPE_SECONDS WAKEUPS_PER_SECOND"
    "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
        set -e
        mkdir /var/kiv
        echo 4194304 >/proc/sys/kernel/msgmnb
        post() { i=0; while [ "$i" -lt 2000 ]; do "$1" "AT+$i"; i=$((i + 1)); done; }
        now() { date +%s.%N; }
        best() { awk -v a="$1" -v b="$2" "BEGIN { print (b == \"\" || a < b) ? a : b }"; }
        file="" pipe=""
        for run in 1 2 3; do
            post "$1"
            s=$(now); "$2" --drain >/var/drained; e=$(now)
            file=$(best "$(awk -v s="$s" -v e="$e" "BEGIN { print e - s }")" "$file")
            post "$1"
            s=$(now); "$2" --drain | cat >/var/drained; e=$(now)
            pipe=$(best "$(awk -v s="$s" -v e="$e" "BEGIN { print e - s }")" "$pipe")
        done
        "$1" stalled
        mkfifo /var/stalled
        # A stalled reader, the drain run as the FIFO owner, then (with
        # AS) as another user: its context switches over 4 s once it has
        # waited 1 s.
        stalled() {
            sleep 8 </var/stalled &
            reader=$!
            $1 "$2" --drain >/var/stalled 2>/dev/null &
            drain=$!
            sleep 1
            a=$(switches "$drain"); sleep 4; b=$(switches "$drain")
            kill "$drain" "$reader"
            wait || true
            echo $((b - a))
        }
        switches() { awk "/^(non)?voluntary_ctxt_switches/ { n += \$2 } END { print n }" /proc/$1/status; }
        w=$(stalled "" "$2")
        o=-
        if [ -n "$3" ]; then o=$(stalled "$3" "$2"); fi
        awk -v f="$file" -v p="$pipe" -v w="$w" -v o="$o" \
            "BEGIN { printf \"%.4f %.4f %.2f %s\\n\", f, p, w / 4, o == \"-\" ? o : sprintf(\"%.2f\", o / 4) }"
    ' measure "$native/src/gsm_MSQ" "$native/src/gsm_MSQ_peek" "$([ "$(id -u)" -eq 0 ] && echo "$as_nobody")"
}
# A steady reader: after each line it reads it spends 1/RATE seconds on it
# (sleeps), then reads the next. Its own pace is the lines over the time it
# slept (what it would reach were every line there when it asks); the
# drain's rate is the lines over the whole time, the drain's delays in
# noticing that a line was read included. The drain must keep to at least
# 98% of the reader's pace.
steady_reader='
import os, sys, time
rate, n = float(sys.argv[1]), int(sys.argv[2])
buf = b""
while b"taken, oldest first:\n" not in buf:
    buf += os.read(0, 65536)
got, slept = 0, 0.0
start = time.monotonic()
while got < n:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    got += chunk.count(b"\n")
    t = time.monotonic()
    time.sleep(1 / rate)
    slept += time.monotonic() - t
print("%.1f %.1f" % (got / (time.monotonic() - start), got / slept))
'
# The drain may run as another user than the pipe's, as "sudo -u" runs it:
# AS is then the setpriv line that makes it user nobody, in a pipe the
# root shell made. Only root of the whole machine can run that.
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
steady() { # steady RATE RECORDS [AS]: prints the drain's records per second and the reader's pace
    "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
        set -e
        mkdir /var/kiv
        echo 4194304 >/proc/sys/kernel/msgmnb
        i=0; while [ "$i" -lt "$4" ]; do "$1" "AT+$i"; i=$((i + 1)); done
        $6 "$2" --drain 2>/dev/null | python3 -c "$5" "$3" "$4"
    ' measure "$native/src/gsm_MSQ" "$native/src/gsm_MSQ_peek" "$1" "$2" "$steady_reader" "${3:-}"
}
echo
echo "gsm_MSQ_peek --drain into a steady reader"
printf '%-36s %10s %10s %7s %10s  %s\n' figure drain reader ratio goal result
for pace in "100 300" "1000 3000" "1000 3000 nobody"; do
    read -r rate records user <<<"$pace"
    as="" label="reader at $rate lines/s, records/s"
    if [ -n "$user" ]; then
        label="the same, the drain run as $user"
        if [ "$(id -u)" -ne 0 ]; then
            printf '%-36s %10s\n' "$label" "skipped: needs root to run the drain as $user"
            continue
        fi
        as=$as_nobody
    fi
    read -r got own < <(steady "$rate" "$records" "$as")
    ratio=$(awk -v a="$got" -v b="$own" 'BEGIN { printf "%.3f", a / b }')
    if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.98) }'; then verdict=pass; else verdict=FAIL missed=1; fi
    printf '%-36s %10s %10s %7s %10s  %s\n' "$label" "$got" "$own" \
        "${ratio}x" ">= 0.98x" "$verdict"
done

echo
echo "gsm_MSQ_peek --drain waiting for a pipe's reader"
printf '%-36s %10s %10s %7s %10s  %s\n' figure pipe file ratio goal result
read -r file_s pipe_s wakeups other < <(drain_wait)
row "2,000 records, seconds" "$pipe_s" "$file_s" 5
for who in owner other; do
    if [ "$who" = owner ]; then w=$wakeups label="stalled reader, wake-ups per second"; else
        w=$other label="the same, the drain run as nobody"
    fi
    if [ "$w" = - ]; then
        printf '%-36s %10s\n' "$label" "skipped: needs root to run the drain as nobody"
        continue
    fi
    if awk -v w="$w" 'BEGIN { exit !(w <= 1) }'; then verdict=pass; else verdict=FAIL missed=1; fi
    printf '%-36s %10s %10s %7s %10s  %s\n' "$label" "$w" "" "" "<= 1" "$verdict"
done
# The drain against its floor (bench/drain_floor.c: msgrcv and write a
# record), side by side in one run, and, with PEEK_BEFORE naming another
# gsm_MSQ_peek (an earlier build), that one's figures beside them:
# 20,000 records into a file, best of 3 seconds; system calls a record into
# a file (strace's count for 2,000 records less that for none); and the
# share of takes that took another record than the one shown ("taken in
# its place") into a pipe while a live consumer takes a record every
# 200 microseconds.
drain_floor_figures() { # drain_floor_figures PEEK: prints "SECONDS FLOOR_SECONDS CALLS FLOOR_CALLS INSTEAD TAKES"
    "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
        set -e
        mkdir /var/kiv
        : >/var/kiv/GSM_CMD.MSQ
        echo 16777216 >/proc/sys/kernel/msgmnb
        now() { date +%s.%N; }
        best() { awk -v a="$1" -v b="$2" "BEGIN { print (b == \"\" || a < b) ? a : b }"; }
        took() { s=$(now); "$@" >/var/drained 2>/dev/null; e=$(now); awk -v s="$s" -v e="$e" "BEGIN { print e - s }"; }
        peek="" floor=""
        for run in 1 2 3; do
            "$2" post 20000; peek=$(best "$(took "$1" --drain)" "$peek")
            "$2" post 20000; floor=$(best "$(took "$2" drain)" "$floor")
        done
        calls() { # calls N COMMAND...: system calls of COMMAND draining N records
            n=$1; shift
            [ "$n" -eq 0 ] || "$floor_tool" post "$n"
            strace -f -c -o /var/calls "$@" >/var/drained 2>/dev/null
            awk "\$NF == \"total\" { print \$4 }" /var/calls
        }
        floor_tool=$2
        a=$(calls 2000 "$1" --drain); b=$(calls 0 "$1" --drain)
        c=$(calls 2000 "$2" drain); d=$(calls 0 "$2" drain)
        "$2" post 3000
        "$2" consume 200 &
        consumer=$!
        "$1" --drain 2>/dev/null | cat >/var/drained
        kill "$consumer"; wait "$consumer" 2>/dev/null || true
        instead=$(grep -c "taken in its place" /var/drained || true)
        takes=$(sed -n "s/^taken \([0-9]*\) record.*/\1/p" /var/drained)
        awk -v p="$peek" -v f="$floor" -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v i="$instead" -v t="$takes" \
            "BEGIN { printf \"%.4f %.4f %.2f %.2f %d %d\\n\", p, f, (a - b) / 2000, (c - d) / 2000, i, t }"
    ' measure "$1" "$native/bench/drain_floor"
}
echo
echo "gsm_MSQ_peek --drain against a plain C loop of msgrcv and write${PEEK_BEFORE:+ (before: $PEEK_BEFORE)}"
printf '%-36s %10s %10s %7s %10s  %s\n' figure drain floor ratio goal result
read -r d_s f_s d_calls f_calls instead takes < <(drain_floor_figures "$native/src/gsm_MSQ_peek")
row "20,000 records into a file, seconds" "$d_s" "$f_s" 1.5
if awk -v c="$d_calls" 'BEGIN { exit !(c <= 4) }'; then verdict=pass; else verdict=FAIL missed=1; fi
printf '%-36s %10s %10s %7s %10s  %s\n' "system calls a record, into a file" "$d_calls" "$f_calls" "" "<= 4" "$verdict"
printf '%-36s %10s %10s %7s %10s  %s\n' "taken in its place, live consumer" "$instead/$takes" "" \
    "$(awk -v i="$instead" -v t="$takes" 'BEGIN { printf "%.3f", t ? i / t : 0 }')" "-" "info"
if [ -n "${PEEK_BEFORE:-}" ]; then
    read -r d_s f_s d_calls f_calls instead takes < <(drain_floor_figures "$PEEK_BEFORE")
    info "before: 20,000 into a file, seconds" "$d_s" "$f_s"
    printf '%-36s %10s %10s %7s %10s  %s\n' "before: system calls a record" "$d_calls" "$f_calls" "" "-" "info"
    printf '%-36s %10s %10s %7s %10s  %s\n' "before: taken in its place" "$instead/$takes" "" \
        "$(awk -v i="$instead" -v t="$takes" 'BEGIN { printf "%.3f", t ? i / t : 0 }')" "-" "info"
fi

[ "$missed" -eq 0 ] || { echo "goal missed"; exit 1; }
