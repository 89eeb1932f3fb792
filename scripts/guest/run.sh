#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/guest/run.sh [AARCH64_BUILD [TOOLS]]
#
# Runs the aarch64 test programs on Debian's arm64 kernel under full-system
# emulation (qemu-system-aarch64), as they run on the device: its own
# kernel's message queues, IPC namespaces and compat layer, not qemu-user's
# translation of them into the host's. Then the 64-bit tools and 32-bit Arm
# programs exchange records both ways in the same guest.
#
# AARCH64_BUILD (default build/aarch64, `cmake --preset aarch64`) holds the
# tools and test programs. The 32-bit gsm_MSQ and example consumer are built
# here, static, into build/guest/armhf. The kernel and busybox are fetched
# once into build/guest (scripts/guest/fetch.sh). Prints the case lines the
# guest wrote (the format of every stage, scripts/lib.sh), the times, and
# last `guest: N passed, M failed, K skipped`; exits non-zero on any failure,
# after the whole console, indented. The console is kept in
# build/guest/console.log.
# CMDMSQ_GUEST_LOAD_RUNS sets the load test's runs per writer (default 25).
#
# TOOLS, a directory of static tools (build/musl-aarch64/src), replaces the
# build's own: only the tools' test programs run, without the preloaded
# shims a static program cannot take, with the c_link that
# scripts/musl-check linked beside them; and the tools also run chrooted in
# a root that holds nothing else. Its files go to build/guest/musl.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
need_pkgs qemu-system-arm cpio gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu \
    g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf cmake make

a64=$(cd "${1:-$CMDMSQ_ROOT/build/aarch64}" && pwd)
tools=${2:+$(cd "$2" && pwd)}
guest=$CMDMSQ_ROOT/build/guest
out=$guest${tools:+/musl}
root=$out/root
t0=$(date +%s.%N)
# elapsed START: seconds since START (date +%s.%N), to a tenth.
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

"$CMDMSQ_ROOT/scripts/guest/fetch.sh" "$guest"

# The 32-bit programs as a 32-bit daemon would ship on the device: static,
# so the guest needs no 32-bit libc.
cmake -S "$CMDMSQ_ROOT" -B "$guest/armhf" -DBUILD_TESTING=OFF -DCMDMSQ_EXAMPLES=ON \
    -DCMAKE_TOOLCHAIN_FILE="$CMDMSQ_ROOT/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMDMSQ_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$guest/armhf" -j"$(nproc)" --target gsm_MSQ msq_consumer >/dev/null

rm -rf "$root"
mkdir -p "$root"/{bin,lib/aarch64-linux-gnu,usr/bin,opt/cmdmsq/a64,opt/cmdmsq/armhf,opt/cmdmsq/tests}
G=$root/opt/cmdmsq
cp "$guest/busybox" "$root/bin/busybox"
cp "$CMDMSQ_ROOT/scripts/guest/init" "$root/init"
cp "$CMDMSQ_ROOT/scripts/watchdog" "$G/watchdog"
# The user database a device has, root alone: the cases that need users of
# their own bind theirs over it in their private mount namespace.
mkdir -p "$root/etc"
echo 'root:x:0:0::/:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
# The dynamic aarch64 programs' loader and libraries, as on the device.
cp -L /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 "$root/lib/"
for l in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
    cp -L "/usr/aarch64-linux-gnu/lib/$l" "$root/lib/aarch64-linux-gnu/"
done
aarch64-linux-gnu-gcc -static -Os -o "$root/usr/bin/setpriv" "$CMDMSQ_ROOT/scripts/guest/setpriv.c"
strip64() { aarch64-linux-gnu-strip -o "$2" "$1"; }
for t in gsm_MSQ gsm_MSQ_peek gsm_MSQ_setup; do
    strip64 "${tools:-$a64/src}/$t" "$G/a64/$t"
done
# The example consumer the setup cases start, as the aarch64 build made it.
strip64 "$a64/tests/msq_consumer_example" "$G/a64/msq_consumer"
progs=("$a64"/tests/test_* "$a64/tests/c_link")
if [ -z "$tools" ]; then
    strip64 "$a64/tests/libno_msg_copy.so" "$G/a64/no_msg_copy.so"
    strip64 "$a64/tests/libtake_head.so" "$G/a64/take_head.so"
    strip64 "$a64/tests/librace_point.so" "$G/a64/race_point.so"
else
    progs=("$a64"/tests/test_gsm_MSQ*)
    # The module as the same toolchain built it, linked static into
    # tests/module/c_link.c by scripts/musl-check beside the tools' build.
    [ ! -x "$tools/../c_link" ] || strip64 "$tools/../c_link" "$G/tests/c_link"
    mkdir -p "$G/bare/var/kiv"
    cp "$G/a64/gsm_MSQ" "$G/a64/gsm_MSQ_peek" "$G/bare/"
fi
# Every test program the build made, found rather than listed, so that a new
# one runs here too (install_check and the other scripts need the host's
# compilers and are not programs of the build).
for t in "${progs[@]}"; do
    case $t in *.cmake) continue ;; esac
    [ -f "$t" ] && [ -x "$t" ] || { echo "guest: $t: not built" >&2; exit 1; }
    strip64 "$t" "$G/tests/${t##*/}"
done
cp "$guest/armhf/src/gsm_MSQ" "$guest/armhf/examples/msq_consumer" "$G/armhf/"
# Each run of the tool is a process start in an emulated machine: the load
# test's writers run fewer times than on the host. The last receiver's pid
# is what qemu-user gets wrong, and the module and setup cases whose forked
# child takes another user's ids hang there: here those cases must pass, as
# must the room past msgmnb, which needs the CAP_SYS_RESOURCE root has here.
must=Peek.NamesTheLastReceiverAndWhetherItStillRuns,Cases/OpenAccess.AsksForWhatAReceiveNeeds/stopped_queue__another_user,Cases/PeekStop.StopSignalEndsTheDrainAndTheToolDiesByIt/a_real_time_signal,Setup.AnotherUsersQueueHoldingRecordsIsRefusedUnchanged,Setup.AnotherUsersEmptyQueueIsReplacedAtTheSameKey,Cases/Remaker.UserWhoKeepsMakingTheKeysQueueMakesItFailNamed/once__before_the_first_try,Cases/Remaker.UserWhoKeepsMakingTheKeysQueueMakesItFailNamed/before_every_try,Cases/Live.LiveConsumerAndSendersLoseNoRecord/root_s_queue__records_waiting,Cases/Live.LiveConsumerAndSendersLoseNoRecord/uid_1000_s_queue__records_waiting,Cases/Live.LiveConsumerAndSendersLoseNoRecord/uid_1000_s_empty_queue__a_record_before_the_stop,Cases/Live.LiveConsumerAndSendersLoseNoRecord/uid_1000_s_empty_queue__a_sender_across_the_removal,Cases/Live.LiveConsumerAndSendersLoseNoRecord/uid_1000_s_empty_queue__a_record_once_root_s_is_made,Setup.WaitingConsumerSurvivesAReplacement,Setup.WaitingConsumerSleepsWhileTheQueueIsStopped,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/owner__group_and_mode_as_setup_gives_them,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/mode_0600__made_and_owned_by_uid_1000,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/owned_by_uid_1000__the_owner_asked,Setup.CheckInAUserNamespaceThatMapsTheOverflowUid,Setup.DirectorySwappedForALinkAfterItIsMadeIsNeverFollowed,Setup.QueueRemovedBeforeItIsSeenEachTimeNamesNoOneFalsely,Setup.QueueRemovedBeforeItIsPutBackIsJudgedAgain,Setup.QueueThatCannotBePutBackIsSaidToBeLeftStopped,Setup.StoppedQueueHoldingARecordIsRefusedUntilItIsTaken,Setup.TwoRunsOnAFreshDeviceBothEndLocked,Setup.AnOwnerTheUserNamespaceDoesNotMapIsAnotherUser,Setup.WorksWithoutProc,Setup.RootsRecordsMayExceedMsgmnb
# Static tools take no shim: the cases that need one skip, the others must run.
[ -z "$tools" ] ||
    must=Peek.NamesTheLastReceiverAndWhetherItStillRuns,Cases/PeekStop.StopSignalEndsTheDrainAndTheToolDiesByIt/a_real_time_signal,Setup.AnotherUsersQueueHoldingRecordsIsRefusedUnchanged,Setup.AnotherUsersEmptyQueueIsReplacedAtTheSameKey,Setup.WaitingConsumerSurvivesAReplacement,Setup.WaitingConsumerSleepsWhileTheQueueIsStopped,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/owner__group_and_mode_as_setup_gives_them,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/mode_0600__made_and_owned_by_uid_1000,Cases/MadeOrOwned.CheckReportsAQueueAnotherUserMadeOrOwns/owned_by_uid_1000__the_owner_asked,Setup.CheckInAUserNamespaceThatMapsTheOverflowUid,Setup.AnOwnerTheUserNamespaceDoesNotMapIsAnotherUser,Setup.WorksWithoutProc,Setup.RootsRecordsMayExceedMsgmnb
cat >"$G/settings" <<EOF
export CMDMSQ_LOAD_RUNS=${CMDMSQ_GUEST_LOAD_RUNS:-25}
export CMDMSQ_GUEST_PROGRAM_LIMIT=${CMDMSQ_GUEST_PROGRAM_LIMIT:-180}
export CMDMSQ_MUST_RUN=$must
EOF
[ -z "$tools" ] || echo 'export CMDMSQ_NO_MSG_COPY= CMDMSQ_TAKE_HEAD_LIB= CMDMSQ_RACE_LIB=' >>"$G/settings"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/initrd.cpio"
echo "guest: kernel, busybox and initramfs ready in $(elapsed "$t0") s"

t1=$(date +%s.%N)
rc=0
rm -f "$out/console.log" # a stale console must never be read as this run's
# A normal run takes a minute or two, longer on a busy machine: only a
# console silent for CMDMSQ_GUEST_QUIET_LIMIT seconds (a hung guest; the
# guest streams every case's line as it ends, and ends a case silent for
# CMDMSQ_GUEST_PROGRAM_LIMIT) ends it.
"$CMDMSQ_ROOT/scripts/watchdog" "${CMDMSQ_GUEST_QUIET_LIMIT:-300}" "$out/console.log" qemu-system-aarch64 -M virt -cpu cortex-a57 -m 256 -display none -monitor none \
    -nic none -no-reboot -serial "file:$out/console.log" \
    -kernel "$guest/vmlinuz" -initrd "$out/initrd.cpio" \
    -append 'console=ttyAMA0 panic=-1 quiet' </dev/null || rc=$?
echo "guest: qemu ran $(elapsed "$t1") s (exit status $rc); the stage took $(elapsed "$t0") s"
# The console as lines (the guest's serial line ends them in CR LF), and the
# two failures no program can report itself: a run that stopped before its
# end marker (a panic, a hang: qemu exits 0 all the same), and a case that
# must run here and never did.
tr -d '\r' <"$out/console.log" >"$out/console.txt"
results=$out/cases.txt
grep -E '^(case |-- |guest: )' "$out/console.txt" >"$results" || true
grep -q '^@@guest end' "$out/console.txt" ||
    echo "case FAILED guest: the run stopped before its end marker (see $out/console.log)" >>"$results"
for case_name in ${must//,/ }; do
    grep -qE "^case [^ ]+ [^ ]+\.$case_name(:|\$)" "$results" ||
        echo "case FAILED guest: $case_name never ran" >>"$results"
done
if ! tally guest "$results" >"$out/count.txt"; then
    sed 's/^/    /' "$out/console.txt"
    rc=1
fi
cat "$results" "$out/count.txt"
exit "$rc"
