#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/boot/debian.sh
#
# The Debian packages the debian stage built (build/deb/a) on a Debian 12
# system made from Debian's archive, booted under systemd in a container
# (systemd-nspawn --boot) five times:
#   setup      the packages installed by apt (the group made by that,
#              nothing enabled or started, no /var/kiv made), the
#              integrator's steps of doc/integration.md (the sh block
#              after <!-- debian-integrator-steps -->) run by root, a
#              member of the group and an outsider
#   installed  the group made by sysusers, the queue locked, --check clean,
#              the consumer takes a member's post and an outsider's drops,
#              the metrics timer's file holds the queue's state and
#              node_exporter serves it, no unit failed; then an upgrade, while it runs, to the same sources rebuilt at a
#              higher version: the lock, the queue and its waiting record
#              untouched
#   upgraded   the same checks again; then a service of an ordinary user
#              (outsider) that makes the queue and posts two commands
#              before the setup unit runs
#   filled     the setup unit failed naming the outsider's uid and the two
#              records, the consumer never started, the queue and its
#              records as the outsider left them; then a group that does
#              not exist in /etc/default/gsm_MSQ_setup
#   bad-group  the setup unit failed naming it, the consumer never started;
#              then a purge leaves nothing of the packages, and nothing new
#              in the whole system since before the install but what the
#              integrator and the tool made (the group stays); the removal
#              stopped the metrics timer, which no unit is left to run
# Before them, the case packages: build/deb/a holds the packages the debian
# stage stamped (build/deb/a/stamp) from the sources this checkout has now.
# A container, not qemu: what is checked is systemd, apt and dpkg with the
# packages' units and maintainer scripts, which a container boots in a
# second or two; a kernel would add minutes under emulation and only the
# kernel's part, which the guest stage already covers for arm64.
# The checks run inside (scripts/boot/checks.sh), in the container's own
# IPC namespace and root: nothing of the host's /var/kiv or queues is seen.
# Prints one case line per check, for tally (scripts/lib.sh). Exits 77
# after a skipped line where it cannot run: not root, no archive to make
# the system from, or containers refused; otherwise by the rule of every
# stage script (cases_end, scripts/lib.sh).
#
# The made system (mmdebstrap, about 480 MB) is cached as a tarball in
# CMDMSQ_BOOT_CACHE (default /var/cache/cmdmsq/boot-systemd) and made again
# when missing (debian_root, scripts/lib.sh); each run unpacks it afresh into build/boot/root, which stays
# for a look afterwards (its journal: journalctl -D build/boot/root/var/log/journal).
# The rebuilt packages are kept in build/boot/next while the sources stay
# the same.
set -uo pipefail
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source=../../tests/support/checks.sh
. "$CMDMSQ_ROOT/tests/support/checks.sh"
out=$CMDMSQ_ROOT/build/boot
cache=${CMDMSQ_BOOT_CACHE:-/var/cache/cmdmsq/boot-systemd}
debs=$CMDMSQ_ROOT/build/deb/a
root=$out/root
t0=$SECONDS
case_prefix='boot-systemd.'
took() { echo "boot-systemd: $1 after $((SECONDS - t0)) s"; }

[ "$(id -u)" -eq 0 ] || skip_stage "needs root (mmdebstrap, systemd-nspawn)"
need_pkgs mmdebstrap systemd-container dpkg-dev debhelper fakeroot cmake g++ 2>"$out.why" ||
    skip_stage "could not install mmdebstrap and systemd-container: $(tail -n 1 "$out.why")"
rm -f "$out.why"
mkdir -p "$out" "$cache"

pkgs=()
for p in gsm-msq libcmdmsq1 libcmdmsq-dev; do
    f=$(ls "$debs/${p}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || abort packages "no $p package in build/deb/a: the debian stage (scripts/deb.sh) builds them"
    pkgs+=("$f")
done
# The packages of this checkout as it is, not of an earlier run: the
# debian stage's stamp names the sources they were built from and their
# checksums (build/deb/a/stamp).
[ -s "$debs/stamp" ] || abort packages "no build/deb/a/stamp: the debian stage (scripts/deb.sh) writes it with the packages"
mkdir -p "$out/sources" && rm -rf "$out/sources/now" && source_copy "$CMDMSQ_ROOT" "$out/sources/now" ||
    abort packages "could not copy the sources"
now=$(sources_hash "$out/sources/now")
rm -rf "$out/sources"
[ "$(sed -n 's/^sources //p' "$debs/stamp")" = "$now" ] ||
    abort packages "the packages in build/deb/a are not of this checkout's sources: the debian stage (scripts/deb.sh) builds them"
(cd "$debs" && grep -v '^sources ' stamp | sha256sum -c --quiet >/dev/null 2>&1) &&
    [ "$(grep -vc '^sources ' "$debs/stamp")" -eq "$(ls "$debs"/*.deb | wc -l)" ] ||
    abort packages "the packages in build/deb/a are not those the debian stage stamped (build/deb/a/stamp)"
report ok packages

# The system: apt, systemd as init, what the integrator's steps build the
# example consumer with, and node_exporter, which they install for the
# metrics timer to write for (apt installs both from the system itself:
# the container has no network). Named by what it holds, so a change makes
# another.
include=systemd,systemd-sysv,gcc,libc6-dev,make,cmake,pkg-config,prometheus-node-exporter
tarball=$cache/bookworm-$(echo "$include" | sha256sum | cut -c1-12).tar
had=yes
[ -s "$tarball" ] || had=
why=$(debian_root "$tarball" "$out/mmdebstrap.log" --variant=apt --format=tar --include="$include")
case $? in
0) [ -n "$had" ] || took "the system made into $tarball" ;;
77) skip_stage "$why" ;;
*) echo "$why"; abort root "mmdebstrap failed (see $out/mmdebstrap.log)" ;;
esac
rm -rf "$root" && mkdir -p "$root" && tar -C "$root" -xf "$tarball" ||
    abort root "could not unpack $tarball"

# nspawn SECONDS ARGS...: the container, ended once it has been silent for
# SECONDS (scripts/watchdog: nothing new from the checks in
# /var/lib/cmdmsq-boot, nor on the console file $console when set), without a
# bus to register with (the container this runs in often has none), no
# network, the checkout, the packages and the rebuilt ones read-only at
# /mnt. Named for this run, so that two checkouts' runs never meet; the
# directory nspawn leaves in /run for that name is removed after it.
machine=cmdmsq-boot-$$
nspawn() {
    local t=$1 rc=0
    shift
    "$CMDMSQ_ROOT/scripts/watchdog" -k 30 ${console:+-w "$console"} "$t" "$root/var/lib/cmdmsq-boot" systemd-nspawn -q -D "$root" -M "$machine" --register=no --keep-unit \
        --private-network --bind-ro="$CMDMSQ_ROOT:/mnt/src" --bind-ro="$debs:/mnt/debs" \
        --bind-ro="$out/next:/mnt/next" "$@" || rc=$?
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    return $rc
}
mkdir -p "$out/next"
why=$(nspawn 60 /bin/true 2>&1) ||
    skip_stage "systemd-nspawn cannot start a container here: $(echo "$why" | tail -n 1)"
# A system that has booted before, as the packages meet it on a device:
# its machine id set, so that the next boot is not a first boot.
nspawn 60 systemd-machine-id-setup >"$out/booted-before.log" 2>&1 ||
    abort root "could not make the system one that booted before (see $out/booted-before.log)"

# The upgrade: the same sources at a higher version, rebuilt only when
# they changed.
src=$CMDMSQ_ROOT/build/deb/sources
[ -d "$src" ] || abort packages "no build/deb/sources: the debian stage (scripts/deb.sh) leaves them"
stamp=$(sources_hash "$src")
if [ "$(cat "$out/next/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$out/next" "$out/rebuild" && mkdir -p "$out/next" "$out/rebuild" &&
        cp -a "$src" "$out/rebuild/gsm-msq" || abort rebuild "could not copy the sources"
    version=$(cd "$src" && dpkg-parsechangelog -S Version)+rebuild1
    # shellcheck disable=SC2016 # expanded by the inner shell
    # A minute later, so that every file is newer, and a unit that says so:
    # the upgrade must have systemd read it again.
    (cd "$out/rebuild/gsm-msq" && {
        printf 'gsm-msq (%s) unstable; urgency=medium\n\n  * Rebuilt, to try the upgrade.\n\n' "$version"
        when=$(date -R -u -d "@$(($(dpkg-parsechangelog -S Timestamp) + 60))")
        grep -m 1 '^ -- ' debian/changelog | sed "s/  .*/  $when/"
        echo
        cat debian/changelog
    } >changelog.new && mv changelog.new debian/changelog &&
        echo '# Rebuilt, to try the upgrade.' >>examples/gsm_MSQ_setup.service &&
        DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -uc -us) \
        >"$out/rebuild/build.log" 2>&1 || {
        tail -n 20 "$out/rebuild/build.log"
        abort rebuild "dpkg-buildpackage of the higher version (see $out/rebuild/build.log)"
    }
    cp "$out"/rebuild/*.deb "$out/next/" && echo "$version" >"$out/next/version" &&
        echo "$stamp" >"$out/next/stamp" || abort rebuild "could not keep the rebuilt packages"
    rm -rf "$out/rebuild"
    took "the higher version $version built"
fi

# The integrator's steps of doc/integration.md, run by root in the booted
# system from the packages' directory, after the packages are installed by
# apt.
steps=$(awk '/^<!-- debian-integrator-steps -->$/ { m = 1; next }
             m == 1 && /^```sh$/ { m = 2; next }
             m == 2 && /^```$/ { exit }
             m == 2 { print }
             m == 1 && !/^$/ { exit }' "$CMDMSQ_ROOT/doc/integration.md")
[ -n "$steps" ] || abort integrator_steps "doc/integration.md has no sh block after <!-- debian-integrator-steps -->"
printf '%s\n' "$steps" >"$root/root/integrator-steps.sh"

mkdir -p "$root/var/lib/cmdmsq-boot"
cat >"$root/etc/systemd/system/cmdmsq-boot-checks.service" <<'EOF'
[Unit]
Description=The checks of the boot-systemd stage
After=multi-user.target

# The system powers off once the checks end, either way: their exit
# status stays in the journal.
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/bin/sh /mnt/src/scripts/boot/checks.sh
StandardOutput=append:/var/lib/cmdmsq-boot/log
StandardError=append:/var/lib/cmdmsq-boot/log

[Install]
WantedBy=multi-user.target
EOF
ln -sf ../cmdmsq-boot-checks.service "$root/etc/systemd/system/multi-user.target.wants/"

# boot PHASE: one boot, its checks' cases printed; a boot that ends
# before its checks did fails.
boot() {
    local phase=$1 cases=$root/var/lib/cmdmsq-boot/cases rc=0
    echo "$phase" >"$root/var/lib/cmdmsq-boot/phase"
    rm -f "$cases"
    # A boot and its checks take seconds; only 240 s without a word from
    # either ends it (a hung one), however slow a busy machine makes it.
    console=$out/boot-$phase.log
    nspawn 240 --boot >"$console" 2>&1 || rc=$?
    console=
    [ ! -f "$cases" ] || relay "$cases"
    grep -qx "@@end $phase" "$cases" 2>/dev/null ||
        abort "$phase" "the boot ended before its checks did (exit status $rc; see $out/boot-$phase.log, build/boot/root/var/lib/cmdmsq-boot/log and the journal)"
    # A phase whose checks ran none checked nothing.
    grep -q "^case [^ ]* boot-systemd\.$phase\." "$cases" || abort "$phase" "the boot's checks reported no case"
    took "boot $phase done"
}
boot setup
boot installed
boot upgraded
boot filled
boot bad-group
cases_end
