#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: tests/examples_check.sh unit SOURCE_DIR GSM_MSQ_SETUP
#        tests/examples_check.sh init SOURCE_DIR GSM_MSQ_SETUP   (in scripts/ns-run)
#
# The boot examples of gsm_MSQ_setup, as a device runs them.
# unit: the systemd unit, its ExecStart pointed at the built tool, passes
# `systemd-analyze verify` without a word, and the tmpfiles.d line makes
# /var/kiv 0755 below a root of its own. Exits 77 (a skip) without systemd.
# init: the BusyBox init script, run with "start" in the private namespace
# on a device without /var/kiv, makes the directory, the key file and the
# queue for group 4242; run again it changes nothing.
set -eu
what=$1 src=$2 setup=$3
fail() { echo "examples_check $what: $*" >&2; exit 1; }

case $what in
unit)
    command -v systemd-analyze >/dev/null 2>&1 ||
        { echo "skipped: systemd-analyze (systemd) is not installed"; exit 77; }
    work=$(mktemp -d "$PWD/examples_check.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sed "s|^ExecStart=/usr/bin/gsm_MSQ_setup |ExecStart=$setup |" \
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
    ;;
init)
    [ "${CMDMSQ_PRIVATE_NS:-}" = 1 ] || fail "run me through scripts/ns-run: I make /var/kiv and a queue"
    [ ! -e /var/kiv ] || fail "/var/kiv exists already"
    # BusyBox's sh where the host has it, as on the device; else the host's.
    sh="sh"
    command -v busybox >/dev/null 2>&1 && sh="busybox sh"
    out=$(GSM_MSQ_GROUP=4242 GSM_MSQ_SETUP=$setup $sh "$src/examples/S20gsm_MSQ_setup" start) ||
        fail "start failed: $out"
    printf '%s\n' "$out"
    key=$(printf '%s\n' "$out" | sed -n 's/^queue \(0x[0-9a-f]*\): made, mode 0660, owner [0-9]*, group 4242$/\1/p')
    [ -n "$key" ] || fail "no queue made for group 4242"
    printf '%s\n' "$out" | grep -qx 'directory /var/kiv: made, mode 0755' || fail "no directory made"
    printf '%s\n' "$out" | grep -qx 'key file /var/kiv/GSM_CMD.MSQ: made, mode 0600' || fail "no key file made"
    again=$(GSM_MSQ_GROUP=4242 GSM_MSQ_SETUP=$setup $sh "$src/examples/S20gsm_MSQ_setup" restart) ||
        fail "restart failed: $again"
    [ "$again" = "Locking the GSM command queue to group 4242" ] || fail "a second run changed: $again"
    echo "init: a second run changes nothing"
    ;;
*)
    fail "unit or init?"
    ;;
esac
