#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/boot/autopkgtest.sh DEBS_DIR SOURCE_DIR OUTDIR
#
# The autopkgtest of debian/tests, run by Debian's autopkgtest itself on a
# minimal Debian 12 root (apt and the essential packages, no compiler, no
# CMake) through its chroot runner: autopkgtest installs the packages of
# DEBS_DIR and each test's Depends, so those lines are what makes a test
# pass. SOURCE_DIR holds debian/tests. One case line per test
# (boot-systemd.autopkgtest.NAME), autopkgtest's own output in
# OUTDIR/autopkgtest.log.
#
# The root is cached as a tarball in CMDMSQ_AUTOPKGTEST_CACHE (default
# /var/cache/cmdmsq/autopkgtest), with the packages those installs take
# downloaded into its apt cache, so that the tests install them without
# network; it is named by what it must hold (the tests' control file and
# the packages' dependencies) and made again when that changes. It is
# unpacked afresh into OUTDIR/root, mounted on itself with /proc (ipcs,
# unshare) in a mount namespace of its own, and stays there for a look
# until the next run. autopkgtest copies the source tree into the root:
# it gets debian/ alone, all the tests use.
# Exits 77 with a skipped line where it cannot run (no archive to make the
# root from), 1 when a test failed or the run did.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
[ $# -eq 3 ] || { echo "usage: $0 DEBS_DIR SOURCE_DIR OUTDIR" >&2; exit 2; }
debs=$1 src=$2 out=$3
cache=${CMDMSQ_AUTOPKGTEST_CACHE:-/var/cache/cmdmsq/autopkgtest}
mirror=http://deb.debian.org/debian
skip_all() { echo "case skipped boot-systemd.autopkgtest: $1"; exit 77; }
fail() { echo "case FAILED boot-systemd.autopkgtest: $1"; exit 1; }

need_pkgs autopkgtest mmdebstrap 2>/dev/null || skip_all "autopkgtest and mmdebstrap are not installed"
mkdir -p "$out" "$cache" && out=$(cd "$out" && pwd) || fail "no $out"
root=$out/root
mapfile -t pkgs < <(ls "$debs"/gsm-msq_*.deb "$debs"/libcmdmsq1_*.deb "$debs"/libcmdmsq-dev_*.deb 2>/dev/null)
[ ${#pkgs[@]} -eq 3 ] || fail "not the three packages in $debs"

# What the tests install: their Depends (our packages named, the rest
# Debian's) and our packages' own dependencies.
test_deps=$(sed -n 's/^Depends: *//p' "$src/debian/tests/control" | tr ',' '\n' | tr -d ' ' |
    grep -vxE 'gsm-msq|libcmdmsq1|libcmdmsq-dev|@|' | sort -u | paste -sd' ')
pkg_deps=$(for p in "${pkgs[@]}"; do dpkg-deb -f "$p" Depends; done | tr ',' '\n' |
    sed 's/^ *//; s/ *$//' | grep -v '^libcmdmsq' | sort -u | paste -sd,)
tarball=$cache/bookworm-apt-$(printf '%s\n' "$test_deps" "$pkg_deps" | sha256sum | cut -c1-12).tar
make_root() {
    [ -s "$tarball" ] && return 0
    /usr/lib/apt/apt-helper download-file "$mirror/dists/bookworm/InRelease" "$out/InRelease" \
        >"$out/mirror.log" 2>&1 ||
        skip_all "Debian's archive cannot be reached ($mirror): $(tail -n 1 "$out/mirror.log")"
    rm -f "$out/InRelease"
    # Downloaded, not installed: the root has only what apt needs. The
    # packages' own dependencies by a dummy package that depends on them.
    mmdebstrap --variant=apt --format=tar --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
        --customize-hook="chroot \"\$1\" apt-get install -y --download-only $test_deps" \
        --customize-hook="chroot \"\$1\" apt-get satisfy -y --download-only '$pkg_deps'" \
        bookworm "$tarball.$$" "$mirror" >"$out/mmdebstrap.log" 2>&1 || {
        rm -f "$tarball.$$"
        tail -n 20 "$out/mmdebstrap.log"
        fail "mmdebstrap failed (see $out/mmdebstrap.log)"
    }
    mv "$tarball.$$" "$tarball"
}
(exec 9>"$cache/.lock" && flock 9 && make_root) || exit $?

rm -rf "$root" "$out/src" && mkdir -p "$root" "$out/src" && tar -C "$root" -xf "$tarball" &&
    cp -a "$src/debian" "$out/src/" || fail "could not unpack $tarball"
rm -f "$out/summary"
# The runner gets a root that is a mount point of its own (the tests make
# mount namespaces there) with /proc; both go with the namespace.
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private sh -c '
    root=$1 out=$2 src=$3; shift 3
    mount --bind "$root" "$root" && mount -t proc proc "$root/proc" || exit 1
    exec autopkgtest --summary-file="$out/summary" --no-built-binaries "$@" "$src" -- chroot "$root"' \
    sh "$root" "$out" "$out/src" "${pkgs[@]}" >"$out/autopkgtest.log" 2>&1
rc=$?
# The summary: "NAME PASS", "NAME SKIP reason", "NAME FAIL reason".
[ -s "$out/summary" ] || fail "autopkgtest ran no test (exit status $rc; see $out/autopkgtest.log)"
failed=0
while read -r name status why; do
    case $status in
    PASS) echo "case ok boot-systemd.autopkgtest.$name" ;;
    SKIP) echo "case skipped boot-systemd.autopkgtest.$name: $why" ;;
    *)
        echo "case FAILED boot-systemd.autopkgtest.$name: $status $why (see $out/autopkgtest.log)"
        failed=1
        ;;
    esac
done <"$out/summary"
# autopkgtest's status: 0 all passed, 2 some skipped, 4 a failure, 8 no
# test ran; anything but the first two without a failed test is a broken run.
[ $failed -eq 0 ] || exit 1
[ $rc -eq 0 ] || [ $rc -eq 2 ] || fail "autopkgtest exit status $rc (see $out/autopkgtest.log)"
