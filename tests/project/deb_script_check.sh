#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/deb_script_check.sh
#
# scripts/deb.sh run by hand in a fresh clone (no build/ yet) on a machine
# that lacks Debian's packaging tools: as a user other than root every
# case is skipped naming the packages to install, exit 77; as root, where
# the installation fails, it fails (exit 1) and says so, skipping nothing.
# The missing packages are a dpkg-query that knows none and an apt-get
# that fails, first in PATH. As root both runs are made (the first as
# nobody); otherwise only the first. Then, with every package there but
# each build failing (a dpkg-buildpackage that fails) in a git clone with a
# tracked file deleted without git rm, it reports its cases and exits 1:
# a stage script never exits 0 with a failed case (cases_end, scripts/lib.sh).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/deb_script_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fails=0
failed() { echo "FAILED $*"; fails=$((fails + 1)); }

# The clone: what deb.sh reads before its first build, no build/.
mkdir -p "$work/clone/tests/support" "$work/bin"
cp -r "$src/scripts" "$work/clone/"
cp "$src/tests/support/checks.sh" "$work/clone/tests/support/"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "E: no archive here" >&2\nexit 100\n' >"$work/bin/apt-get"
chmod 0755 "$work/bin/dpkg-query" "$work/bin/apt-get"
chmod -R a+rX "$work"

# run [USER_PREFIX...]: deb.sh's exit status, its output in $work/out and
# $work/err.
run() {
    local rc=0
    "$@" env PATH="${bin:-$work/bin}:$PATH" bash "$work/clone/scripts/deb.sh" >"$work/out" 2>"$work/err" </dev/null || rc=$?
    echo "$rc"
}

if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
    as_user=()
fi
rc=$(run "${as_user[@]}")
cases=$(grep -c '^case ' "$work/out" || true)
# Every case skipped, each naming a package to install.
named=$(grep -cE '^case skipped deb\.[a-z0-9_]+: missing Debian packages: [a-z0-9]' "$work/out" || true)
if [ "$rc" = 77 ] && [ "$cases" -gt 0 ] && [ "$named" = "$cases" ]; then
    echo "ok     as a user: $cases cases skipped naming the packages, exit 77"
else
    failed "as a user: exit $rc, $cases cases, $named naming packages"
    cat "$work/out" "$work/err"
fi

if [ "$(id -u)" -eq 0 ]; then
    rc=$(run)
    if [ "$rc" = 1 ] && ! grep -q '^case ' "$work/out" && grep -q 'could not install' "$work/err"; then
        echo "ok     as root, the installation failing: exit 1, no case"
    else
        failed "as root, the installation failing: exit $rc"
        cat "$work/out" "$work/err"
    fi
fi

# Every package there, every build failing; the clone a git checkout
# whose tracked file is gone from its working tree.
bin=$work/bin-failing
mkdir -p "$bin"
printf '#!/bin/sh\necho "install ok installed"\n' >"$bin/dpkg-query"
printf '#!/bin/sh\necho 0.0-1\n' >"$bin/dpkg-parsechangelog"
printf '#!/bin/sh\necho "dpkg-buildpackage: failing here" >&2\nexit 2\n' >"$bin/dpkg-buildpackage"
printf '#!/bin/sh\n[ "$1" != --print-architecture ] || echo amd64\n' >"$bin/dpkg"
cp "$work/bin/apt-get" "$bin/"
chmod 0755 "$bin"/*
# Without git (a package build's root) a plain tree, as deb.sh copies one.
cp "$src/CMakeLists.txt" "$work/clone/"
if command -v git >/dev/null; then
    touch "$work/clone/gone"
    git -C "$work/clone" init -q && git -C "$work/clone" add -A &&
        git -C "$work/clone" -c user.name=check -c user.email=check@localhost commit -qm clone &&
        rm "$work/clone/gone" || failed "the git clone could not be made"
fi
rc=$(run)
cases=$(grep -c '^case ' "$work/out" || true)
failures=$(grep -c '^case FAILED ' "$work/out" || true)
if [ "$rc" = 1 ] && [ "$failures" -gt 0 ] && grep -qx 'case FAILED deb.version: debian/changelog says 0.0-1, project() [0-9.]*' "$work/out"; then
    echo "ok     every build failing: $cases cases, $failures failed, exit 1"
else
    failed "every build failing: exit $rc, $cases cases, $failures failed"
    cat "$work/out" "$work/err"
fi
[ "$fails" -eq 0 ]
