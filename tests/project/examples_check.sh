#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: tests/project/examples_check.sh unit SOURCE_DIR GSM_MSQ_SETUP
#        tests/project/examples_check.sh sandbox SOURCE_DIR
#        tests/project/examples_check.sh caps SOURCE_DIR GSM_MSQ_SETUP
#        tests/project/examples_check.sh init SOURCE_DIR GSM_MSQ_SETUP
#
# The boot examples of gsm_MSQ_setup, as a device runs them.
# unit: the systemd units (setup, the example consumer's, the metrics
# writer and its timer), their ExecStart pointed at the built tools, pass
# `systemd-analyze verify` without a word;
# below a root of its own the tmpfiles.d line makes /var/kiv 0755 root's
# and leaves an existing one as it is, and the sysusers.d line makes the
# group gsmcmd and leaves an existing one (a user namespace stands in for
# root where the caller is not). Exits 77 (a skip) without systemd.
# sandbox: the unit has exactly the capabilities setup uses, no network,
# a read-only system but /var, no IPC namespace and no /var of its own, and
# `systemd-analyze security --offline=true` rates its exposure below 5.0;
# the metrics unit has no capability, the prometheus user for Debian's textfile
# directory alone to write, and an exposure below 2.0.
# Exits 77 (a skip) without systemd.
# caps: gsm_MSQ_setup with only the unit's capabilities (setpriv's bounding
# set) refuses a queue that nobody's gsm_MSQ made while its record waits,
# and makes it anew once it is empty, in the private namespace. Exits 77 where there is no namespace or one that
# maps no user but the caller.
# init: the BusyBox init script, its settings file and tool pointed at a
# scratch file and the built tool, run with "start" in the private
# namespace (scripts/ns-run; the script enters it itself) on a device
# without /var/kiv, makes the directory, the key file and the queue for the
# settings file's group 4242, whatever the environment says; run again it
# changes nothing. The unit's ExecStart, run with the same settings file
# as systemd reads it, passes group, owner, mode and key file alike, and a
# value refused fails both with a line naming it. Exits 77 where there is
# no namespace, or none that maps group 4242 (a user namespace maps only
# the caller).
set -eu
what=$1 src=$2 setup=${3:-}
fail() { echo "examples_check $what: $*" >&2; exit 1; }

# exposure_below LIMIT UNIT OUTPUT: UNIT's overall exposure level in
# OUTPUT (systemd-analyze security's), printed; fails when OUTPUT has none
# or it is not below LIMIT.
exposure_below() {
    level=$(printf '%s\n' "$3" | sed -n "s/^.*Overall exposure level for $2: \([0-9.]*\).*/\1/p")
    echo "$level"
    [ -n "$level" ] && awk -v l="$level" -v max="$1" 'BEGIN { exit !(l + 0 < max + 0) }'
}
# in_private_ns ARGS...: outside the private namespace, runs this script
# again with ARGS inside it (scripts/ns-run) and ends with its status, or
# skips where there is none; inside, returns.
in_private_ns() {
    [ "${CMDMSQ_PRIVATE_NS:-}" != 1 ] || return 0
    rc=0
    "$src/scripts/ns-run" "$0" "$@" || rc=$?
    [ "$rc" -ne 69 ] || { echo "skipped: ns-run: no private IPC and mount namespace here"; exit 77; }
    exit "$rc"
}

case $what in
unit)
    command -v systemd-analyze >/dev/null 2>&1 ||
        { echo "skipped: systemd-analyze (systemd) is not installed"; exit 77; }
    work=$(mktemp -d "$PWD/examples_check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sed "s|/usr/sbin/gsm_MSQ_setup |$setup |" \
        "$src/examples/gsm_MSQ_setup.service" >"$work/gsm_MSQ_setup.service"
    grep -q "^ExecStart=.*$setup " "$work/gsm_MSQ_setup.service" || fail "no ExecStart to point at $setup"
    # The consumer's program is the integrator's to build: any program will
    # do for verify, which checks that it exists.
    sed "s|^ExecStart=/usr/local/bin/msq_consumer |ExecStart=$setup |" \
        "$src/examples/gsm_MSQ_consumer.service" >"$work/gsm_MSQ_consumer.service"
    grep -q "^ExecStart=$setup " "$work/gsm_MSQ_consumer.service" || fail "no consumer ExecStart to point at $setup"
    peek=$(dirname "$setup")/gsm_MSQ_peek
    sed "s|^ExecStart=/usr/bin/gsm_MSQ_peek |ExecStart=$peek |" \
        "$src/examples/gsm_MSQ_metrics.service" >"$work/gsm_MSQ_metrics.service"
    grep -q "^ExecStart=$peek --metrics --output /var/lib/prometheus/node-exporter/gsm_msq.prom$" \
        "$work/gsm_MSQ_metrics.service" || fail "no metrics ExecStart to point at $peek"
    cp "$src/examples/gsm_MSQ_metrics.timer" "$work/"
    # verify exits 0 on a line it cannot parse, so any word at all fails.
    out=$(cd "$work" && systemd-analyze verify --man=no gsm_MSQ_setup.service gsm_MSQ_consumer.service \
        gsm_MSQ_metrics.service gsm_MSQ_metrics.timer 2>&1) || fail "$out"
    [ -z "$out" ] || fail "$out"
    echo "unit: systemd-analyze verify says nothing of the setup, consumer and metrics units and the timer"
    # The line makes the directory root's: only root may give it away.
    as_root=
    if [ "$(id -u)" -ne 0 ]; then
        unshare --user --map-root-user true 2>/dev/null ||
            { echo "skipped: the tmpfiles.d line makes /var/kiv root's: needs root or a user namespace"; exit 77; }
        as_root="unshare --user --map-root-user"
    fi
    # shellcheck disable=SC2016,SC2086 # expanded by the inner shell; two words or none
    made=$($as_root sh -c 'systemd-tmpfiles --create --root="$1" "$2" && stat -c "%a %u %g %F" "$1/var/kiv"' \
        sh "$work/root" "$src/examples/gsm_MSQ.tmpfiles") || fail "systemd-tmpfiles: $made"
    [ "$made" = "755 0 0 directory" ] || fail "tmpfiles.d made: $made"
    echo "tmpfiles.d: /var/kiv 0755 root root"
    # A device whose /var/kiv exists keeps it as its programs rely on.
    mkdir -p "$work/kept/var/kiv"
    chmod 0775 "$work/kept/var/kiv"
    # shellcheck disable=SC2086 # two words or none
    $as_root systemd-tmpfiles --create --root="$work/kept" "$src/examples/gsm_MSQ.tmpfiles" || fail "systemd-tmpfiles"
    [ "$(stat -c '%a' "$work/kept/var/kiv")" = 775 ] ||
        fail "tmpfiles.d changed an existing /var/kiv to $(stat -c '%a' "$work/kept/var/kiv")"
    echo "tmpfiles.d: an existing /var/kiv kept as it was"
    mkdir -p "$work/root/etc" "$work/kept/etc"
    echo 'gsmcmd:x:4242:' >"$work/kept/etc/group"
    for r in root kept; do
        # shellcheck disable=SC2086 # two words or none
        $as_root systemd-sysusers --root="$work/$r" "$src/examples/gsm_MSQ.sysusers" >/dev/null 2>&1 ||
            fail "systemd-sysusers"
    done
    grep -q '^gsmcmd:x:[0-9]*:$' "$work/root/etc/group" || fail "sysusers.d made no group gsmcmd"
    [ "$(cat "$work/kept/etc/group")" = 'gsmcmd:x:4242:' ] ||
        fail "sysusers.d changed an existing group: $(cat "$work/kept/etc/group")"
    echo "sysusers.d: group gsmcmd made, an existing one kept"
    ;;
sandbox)
    command -v systemd-analyze >/dev/null 2>&1 ||
        { echo "skipped: systemd-analyze (systemd) is not installed"; exit 77; }
    unit=$src/examples/gsm_MSQ_setup.service
    # The queue it locks must be the one every other process sees: no IPC
    # namespace, no /var or /var/tmp of its own, no namespace joined.
    ! grep -En '^(PrivateIPC|IPCNamespacePath|JoinsNamespaceOf|PrivateTmp|TemporaryFileSystem|PrivateMounts|StateDirectory|BindPaths)=' "$unit" ||
        fail "the unit gets an IPC namespace or a /var of its own (lines above)"
    grep -qx 'CapabilityBoundingSet=CAP_IPC_OWNER CAP_SYS_ADMIN CAP_SYS_RESOURCE' "$unit" ||
        fail "the capabilities are not exactly those setup uses"
    for line in NoNewPrivileges=yes PrivateNetwork=yes ProtectSystem=strict ReadWritePaths=/var; do
        grep -qx "$line" "$unit" || fail "no $line"
    done
    out=$(cd "$src/examples" && systemd-analyze security --offline=true --no-pager gsm_MSQ_setup.service 2>&1) ||
        fail "$out"
    level=$(exposure_below 5.0 gsm_MSQ_setup.service "$out") || fail "exposure '$level', not below 5.0: $out"
    echo "sandbox: exposure $level; no IPC namespace, no private /var"
    # The metrics writer: the prometheus user, whose directory the textfile
    # directory lies below, in the queue's group, and not one capability;
    # the queue everyone sees; nothing else writable.
    unit=$src/examples/gsm_MSQ_metrics.service
    ! grep -En '^(PrivateIPC|IPCNamespacePath|JoinsNamespaceOf|DynamicUser)=' "$unit" ||
        fail "the metrics unit gets an IPC namespace or a user of its own (lines above)"
    for line in User=prometheus Group=gsmcmd StateDirectory=prometheus/node-exporter CapabilityBoundingSet= \
        AmbientCapabilities= NoNewPrivileges=yes PrivateNetwork=yes ProtectSystem=strict; do
        grep -qx "$line" "$unit" || fail "metrics unit: no $line"
    done
    out=$(cd "$src/examples" && systemd-analyze security --offline=true --no-pager gsm_MSQ_metrics.service 2>&1) ||
        fail "$out"
    level=$(exposure_below 2.0 gsm_MSQ_metrics.service "$out") || fail "metrics unit: exposure '$level', not below 2.0"
    echo "sandbox: the metrics unit's exposure $level, no capability"
    ;;
caps)
    in_private_ns "$@"
    [ "$(tr -s ' \t' ' ' </proc/self/gid_map | sed 's/^ //')" = "0 0 4294967295" ] ||
        { echo "skipped: needs root of the whole machine: this user namespace maps no other user"; exit 77; }
    command -v setpriv >/dev/null 2>&1 || fail "no setpriv (util-linux)"
    # The unit's capabilities as setpriv's bounding set: root keeps no
    # other across the exec, as under systemd.
    set=$(sed -n 's/^CapabilityBoundingSet=//p' "$src/examples/gsm_MSQ_setup.service" |
        tr '[:upper:]' '[:lower:]' | sed -e 's/cap_/+/g' -e 's/ /,/g')
    [ -n "$set" ] || fail "the unit names no CapabilityBoundingSet="
    # The hardest cases it meets: a queue another user made, holding a
    # record, to be refused unchanged; then, emptied, to be stopped, seen
    # empty, removed and made anew at the same key.
    mkdir -m 0755 /var/kiv
    : >/var/kiv/GSM_CMD.MSQ
    setpriv --reuid=65534 --regid=65534 --clear-groups "$(dirname "$setup")/gsm_MSQ" "AT+CSQ" ||
        fail "gsm_MSQ as nobody"
    rc=0
    out=$(setpriv --bounding-set="-all,$set" "$setup" -g 4242 2>&1) || rc=$?
    printf '%s\n' "$out"
    [ "$rc" -eq 1 ] && printf '%s\n' "$out" | grep -q 'made by uid 65534, who could undo any lock, and 1 record waits there' ||
        fail "with $set the queue holding a record was not refused: $out"
    "$(dirname "$setup")/gsm_MSQ_peek" -d >/dev/null || fail "gsm_MSQ_peek -d"
    out=$(setpriv --bounding-set="-all,$set" "$setup" -g 4242 2>&1) || fail "with $set: $out"
    printf '%s\n' "$out"
    printf '%s\n' "$out" | grep -Eq '^queue 0x[0-9a-f]+: made anew, mode 0660, owner 0, group 4242: uid 65534 made the old one' ||
        fail "with $set the emptied queue was not made anew: $out"
    echo "caps: setup with the unit's $set alone refuses, then replaces, another user's queue"
    ;;
init)
    in_private_ns "$@"
    # In a user namespace (ns-run for a caller other than root) only the
    # caller is mapped: the queue's group cannot be 4242 there.
    [ "$(tr -s ' \t' ' ' </proc/self/gid_map | sed 's/^ //')" = "0 0 4294967295" ] ||
        { echo "skipped: needs root of the whole machine: this user namespace does not map group 4242"; exit 77; }
    [ ! -e /var/kiv ] || fail "/var/kiv exists already"
    # BusyBox's sh where the host has it, as on the device; else the host's.
    sh="sh"
    command -v busybox >/dev/null 2>&1 && sh="busybox sh"
    # rcS sets no environment: the group comes from the settings file alone.
    work=$(mktemp -d "$PWD/examples_check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo GSM_MSQ_GROUP=4242 >"$work/default"
    script=$work/S20gsm_MSQ_setup
    # shellcheck disable=SC2016 # the script's own $DAEMON, replaced
    sed -e 's|"/etc/default/$DAEMON"|"'"$work/default"'"|g' -e 's|"/usr/sbin/$DAEMON"|"'"$setup"'"|g' \
        "$src/packaging/buildroot/package/cmdmsq/S20gsm_MSQ_setup" >"$script"
    grep -q "$work/default" "$script" || fail "the script names no /etc/default/gsm_MSQ_setup"
    grep -q "$setup" "$script" || fail "the script names no /usr/sbin/gsm_MSQ_setup"
    run() { env GSM_MSQ_GROUP=4343 GSM_MSQ_SETUP=/nonexistent $sh "$script" "$1"; }
    out=$(run start) || fail "start failed: $out"
    printf '%s\n' "$out"
    key=$(printf '%s\n' "$out" | sed -n 's/^queue \(0x[0-9a-f]*\): made, mode 0660, owner [0-9]*, group 4242$/\1/p')
    [ -n "$key" ] || fail "no queue made for group 4242"
    printf '%s\n' "$out" | grep -qx 'directory /var/kiv: made, mode 0755' || fail "no directory made"
    printf '%s\n' "$out" | grep -qx 'key file /var/kiv/GSM_CMD.MSQ: made, mode 0600' || fail "no key file made"
    again=$(run restart) ||
        fail "restart failed: $again"
    [ "$again" = "Locking the GSM command queue to group 4242" ] || fail "a second run changed: $again"
    echo "init: a second run changes nothing"
    # The unit's command reads the same file (systemd's EnvironmentFile=:
    # plain KEY=value lines, as "set -a; ." reads them) to the same effect:
    # every setting given is passed on, an empty one is left to the tool.
    cmd=$(sed -n 's/^ExecStart=//p' "$src/examples/gsm_MSQ_setup.service" | sed -e 's/\$\$/$/g' \
        -e "s|/usr/sbin/gsm_MSQ_setup |$setup |")
    case $cmd in *"$setup "*) ;; *) fail "no ExecStart running /usr/sbin/gsm_MSQ_setup" ;; esac
    grep -qx 'EnvironmentFile=-/etc/default/gsm_MSQ_setup' "$src/examples/gsm_MSQ_setup.service" ||
        fail "the unit does not read /etc/default/gsm_MSQ_setup"
    unit() { env -i PATH=/usr/bin:/bin sh -c 'set -a && . "$1" && set +a && eval "$2"' sh "$work/default" "$cmd"; }
    settings() {
        printf 'GSM_MSQ_GROUP=4242\nGSM_MSQ_OWNER=4343\nGSM_MSQ_MODE=0600\nGSM_MSQ_RECORDS=%s\n' "$1" >"$work/default"
        echo GSM_MSQ_KEY_FILE=/var/kiv2/OTHER.MSQ >>"$work/default"
    }
    settings 20
    out=$(unit 2>&1) || fail "the unit's command failed: $out"
    printf '%s\n' "$out" | grep -Eqx 'queue 0x[0-9a-f]+: made, mode 0600, owner 4343, group 4242, room 10240 bytes' ||
        fail "the unit's command did not pass every setting: $out"
    [ -f /var/kiv2/OTHER.MSQ ] || fail "no key file where GSM_MSQ_KEY_FILE says"
    again=$(run start) || fail "start failed: $again"
    [ "$again" = "Locking the GSM command queue to group 4242" ] ||
        fail "the init script read the file otherwise than the unit: $again"
    # A room asked anew is set by either; kept by the other, it is no change.
    settings 24
    again=$(run start) || fail "start failed: $again"
    printf '%s\n' "$again" | grep -Eqx 'queue 0x[0-9a-f]+: room 10240 -> 12288 bytes' ||
        fail "the init script did not pass GSM_MSQ_RECORDS as -r: $again"
    out=$(unit 2>&1) || fail "the unit's command failed: $out"
    [ "$out" = "" ] || fail "the unit's command set another room than the init script: $out"
    echo "unit: its command and the init script lock alike from one settings file"
    # Empty settings are the tool's defaults; a value refused fails both,
    # with a line naming it.
    # No -r where GSM_MSQ_RECORDS is empty or unset: the queue keeps its room.
    for records in GSM_MSQ_RECORDS= ''; do
        { echo GSM_MSQ_GROUP=4242; echo GSM_MSQ_OWNER=; echo GSM_MSQ_MODE=; echo GSM_MSQ_KEY_FILE=; } >"$work/default"
        [ -z "$records" ] || echo "$records" >>"$work/default"
        out=$(unit 2>&1) || fail "the unit's command failed with empty settings (${records:-no GSM_MSQ_RECORDS}): $out"
        [ "$out" = "" ] || fail "empty settings changed the default queue: $out"
        out=$(run start 2>&1) || fail "start failed with empty settings (${records:-no GSM_MSQ_RECORDS}): $out"
        [ "$out" = "Locking the GSM command queue to group 4242" ] ||
            fail "the init script changed the default queue with empty settings: $out"
    done
    for bad in GSM_MSQ_GROUP=nosuchgroup GSM_MSQ_OWNER=nosuchuser GSM_MSQ_MODE=0999 GSM_MSQ_RECORDS=9999999; do
        printf 'GSM_MSQ_GROUP=4242\n%s\n' "$bad" >"$work/default"
        for how in unit "run start"; do
            out=$($how 2>&1) && fail "$how: $bad accepted: $out"
            printf '%s\n' "$out" | grep -q "${bad#*=}" || fail "$how: $bad: no line names it: $out"
        done
    done
    echo "unit, init: a refused setting fails both, named"
    ;;
*)
    fail "unit, sandbox, caps or init?"
    ;;
esac
