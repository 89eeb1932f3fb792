#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: tests/examples_check.sh unit SOURCE_DIR GSM_MSQ_SETUP
#        tests/examples_check.sh init SOURCE_DIR GSM_MSQ_SETUP   (in scripts/ns-run)
#
# The boot examples of gsm_MSQ_setup, as a device runs them.
# unit: the systemd unit, its ExecStart pointed at the built tool, passes
# `systemd-analyze verify` without a word; below a root of its own the
# tmpfiles.d line makes /var/kiv 0755 and leaves an existing one as it is,
# and the sysusers.d line makes the group gsmcmd and leaves an existing one.
# Exits 77 (a skip) without systemd.
# init: the BusyBox init script, its settings file and tool pointed at a
# scratch file and the built tool, run with "start" in the private
# namespace on a device without /var/kiv, makes the directory, the key file
# and the queue for the settings file's group 4242, whatever the
# environment says; run again it changes nothing.
set -eu
what=$1 src=$2 setup=$3
fail() { echo "examples_check $what: $*" >&2; exit 1; }

case $what in
unit)
    command -v systemd-analyze >/dev/null 2>&1 ||
        { echo "skipped: systemd-analyze (systemd) is not installed"; exit 77; }
    work=$(mktemp -d "$PWD/examples_check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sed "s|^ExecStart=/usr/sbin/gsm_MSQ_setup |ExecStart=$setup |" \
        "$src/examples/gsm_MSQ_setup.service" >"$work/gsm_MSQ_setup.service"
    grep -q "^ExecStart=$setup " "$work/gsm_MSQ_setup.service" || fail "no ExecStart to point at $setup"
    # verify exits 0 on a line it cannot parse, so any word at all fails.
    out=$(systemd-analyze verify --man=no "$work/gsm_MSQ_setup.service" 2>&1) || fail "$out"
    [ -z "$out" ] || fail "$out"
    echo "unit: systemd-analyze verify says nothing"
    systemd-tmpfiles --create --root="$work/root" "$src/examples/gsm_MSQ.tmpfiles" || fail "systemd-tmpfiles"
    [ "$(stat -c '%a %u %g %F' "$work/root/var/kiv")" = "755 0 0 directory" ] ||
        fail "tmpfiles.d made: $(stat -c '%a %u %g %F' "$work/root/var/kiv")"
    echo "tmpfiles.d: /var/kiv 0755 root root"
    # A device whose /var/kiv exists keeps it as its programs rely on.
    mkdir -p "$work/kept/var/kiv"
    chmod 0775 "$work/kept/var/kiv"
    systemd-tmpfiles --create --root="$work/kept" "$src/examples/gsm_MSQ.tmpfiles" || fail "systemd-tmpfiles"
    [ "$(stat -c '%a' "$work/kept/var/kiv")" = 775 ] ||
        fail "tmpfiles.d changed an existing /var/kiv to $(stat -c '%a' "$work/kept/var/kiv")"
    echo "tmpfiles.d: an existing /var/kiv kept as it was"
    mkdir -p "$work/root/etc" "$work/kept/etc"
    echo 'gsmcmd:x:4242:' >"$work/kept/etc/group"
    for r in root kept; do
        systemd-sysusers --root="$work/$r" "$src/examples/gsm_MSQ.sysusers" >/dev/null 2>&1 ||
            fail "systemd-sysusers"
    done
    grep -q '^gsmcmd:x:[0-9]*:$' "$work/root/etc/group" || fail "sysusers.d made no group gsmcmd"
    [ "$(cat "$work/kept/etc/group")" = 'gsmcmd:x:4242:' ] ||
        fail "sysusers.d changed an existing group: $(cat "$work/kept/etc/group")"
    echo "sysusers.d: group gsmcmd made, an existing one kept"
    ;;
init)
    [ "${CMDMSQ_PRIVATE_NS:-}" = 1 ] || fail "run me through scripts/ns-run: I make /var/kiv and a queue"
    [ ! -e /var/kiv ] || fail "/var/kiv exists already"
    # BusyBox's sh where the host has it, as on the device; else the host's.
    sh="sh"
    command -v busybox >/dev/null 2>&1 && sh="busybox sh"
    # rcS sets no environment: the group comes from the settings file alone.
    work=$(mktemp -d "$PWD/examples_check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo GSM_MSQ_GROUP=4242 >"$work/default"
    script=$work/S20gsm_MSQ_setup
    sed -e "s|/etc/default/gsm_MSQ_setup|$work/default|g" -e "s|/usr/sbin/gsm_MSQ_setup|$setup|g" \
        "$src/examples/S20gsm_MSQ_setup" >"$script"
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
    ;;
*)
    fail "unit or init?"
    ;;
esac
