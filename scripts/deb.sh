#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/deb.sh
#
# The Debian packages (debian/), built as a packager builds them, each
# build from a copy of the checkout under build/deb so that the checkout
# stays clean. Prints one case line per check, for tally (scripts/lib.sh):
#   deb.version        debian/changelog names project()'s version
#   deb.source_package dpkg-buildpackage -S in a git repository, as in a
#                      reader's clone: a 3.0 (quilt) package whose orig
#                      tarball is made by git archive as a release's is
#   deb.source_lintian lintian -EIL +pedantic on the .dsc: no error and no
#                      warning
#   deb.clean_build    the binaries built from the .dsc in a minimal
#                      Debian 12 root with exactly the Build-Depends, as an
#                      ordinary user without network (scripts/deb-clean-build)
#   deb.native_build   those packages built, the package's own tests run by
#                      dh_auto_test, at least one of them passing
#   deb.test.NAME      each of those tests, as ctest reported it (JUnit)
#   deb.autopkgtest.NAME each test of debian/tests, run by autopkgtest on
#                      those packages in a minimal Debian 12 root, where
#                      its Depends alone are installed (scripts/deb-autopkgtest;
#                      beside the later builds, printed at the end)
#   deb.lintian        no error and no warning on the packages
#   deb.cross_arm64    the guide's arm64 build (doc/integration.md, the sh
#                      block after <!-- debian-cross-steps -->) run as it is
#                      in the clean root of deb.clean_build: every program
#                      and library in the packages is aarch64
#   deb.cross_plain    a plain dpkg-buildpackage -a arm64 here, no profile
#                      and no nocheck: the tests are off, the build passes
#   deb.no_systemd.NAME gsm-msq installed, its lock checked and purged to
#                      nothing in a minbase root without systemd
#                      (scripts/deb-no-systemd; printed at the end)
#   deb.unpacked_tools the tools unpacked from the package post and list in
#                      a private namespace (scripts/ns-run)
#   deb.reproducible   a second build, from another directory and without
#                      the tests, gives the same bytes
#   deb.inert_install  installing gsm-msq makes no directory and starts
#                      nothing: no active tmpfiles.d file, no tmpfiles or
#                      service start in its maintainer scripts
#   deb.dev_package    in both builds, libcmdmsq-dev's CMake package
#                      imports the shared library whole, as its .so link
#                      and libcmdmsq1 have it
#   deb.dev_manual     libcmdmsq-dev ships CmdMSQ(3), and each function's
#                      name as a link to it
#   deb.maintainer_scripts installing gsm-msq makes the group (postinst runs
#                      systemd-sysusers on gsm-msq.conf, or addgroup
#                      --system without it), an upgrade does not stop the
#                      unit (only removal does, the timer's too) but has
#                      systemd read it again (daemon-reload), and
#                      /etc/default/gsm_MSQ_setup is a conffile
#   deb.control        the packages' fields: gsm-msq depends on adduser and
#                      on nothing of systemd, Multi-Arch as each package's
#                      files allow, libcmdmsq-dev on its library's exact
#                      version; the sysusers.d file is the example's and
#                      makes the group the settings file names, gsmcmd
#   deb.symbols        libcmdmsq1's symbols name libcmdmsq-dev as the
#                      package to build-depend on, Msq_WaitEvent since
#                      1.1.0, Msq_OpenExisting since 1.3.0
#   deb.unit           the unit as packaged: systemd-analyze verify says
#                      nothing, security --offline=true rates it below 5.0;
#                      README.Debian, the integrator's guide and the
#                      consumer's unit are shipped, the metrics unit and
#                      its timer installed
# A check the machine cannot make (no arm64 libc; no root or archive for
# the clean root, where the binaries are then built from the .dsc here) is
# skipped with its reason. As root it installs what it misses, adding
# arm64 as a foreign architecture for the cross build; without root and
# the packages it needs, every case is skipped naming them (exit 77), and a
# failed installation fails. Its exit status: the rule of every stage
# script (cases_end, scripts/lib.sh).
set -uo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=../tests/support/checks.sh
. "$CMDMSQ_ROOT/tests/support/checks.sh"
out=$CMDMSQ_ROOT/build/deb
# The packages and sources a later stage (boot-systemd) reads are this
# run's or none: an earlier run's go before anything can stop this one.
# Once built, build/deb/a/stamp names the sources they were built from and
# each package's checksum; boot-systemd holds the packages to it.
rm -rf "$out/a" "$out/sources"
# Both cores, as the other stages build.
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
export DEB_BUILD_OPTIONS

case_prefix=deb.

# step NAME LOG COMMAND...: runs COMMAND with its output in LOG; a failure
# prints the log's tail and returns 1.
step() {
    local name=$1 log=$2
    shift 2
    if "$@" >"$log" 2>&1; then return 0; fi
    echo "--- deb.$name failed; the end of $log:"
    tail -n 40 "$log"
    return 1
}

# build NAME DIR SRC ARGS...: the sources (one copy taken at the start, so
# that every build has the same) copied to DIR/SRC and built there with
# dpkg-buildpackage ARGS; the packages land in DIR.
build() {
    local name=$1 dir=$2 src=$3
    shift 3
    rm -rf "$dir" && mkdir -p "$dir" && cp -a "$out/sources" "$dir/$src" || return 1
    step "$name" "$dir/build.log" sh -c 'cd "$1" && shift && dpkg-buildpackage -b -uc -us "$@"' \
        sh "$dir/$src" "$@"
}

# machines DIR: "FILE: MACHINE" for every ELF file below DIR.
machines() {
    find "$1" -type f | while read -r f; do
        m=$(elf_machine "$f")
        [ -z "$m" ] || echo "${f#"$1"}: $m"
    done
}

native_pkgs=(dpkg-dev debhelper lintian fakeroot libgtest-dev googletest pkg-config python3
    util-linux git ninja-build)
all_cases=(version source_package source_lintian clean_build native_build autopkgtest no_systemd lintian
    cross_arm64 cross_plain unpacked_tools reproducible dev_package inert_install maintainer_scripts control
    symbols unit)
if ! why=$(need_pkgs "${native_pkgs[@]}" 2>&1); then
    echo "$why" >&2
    if [ "$(id -u)" -eq 0 ]; then
        echo "deb.sh: could not install the Debian packages it needs" >&2
        exit 1
    fi
    why="missing Debian packages: $(tail -n 1 <<<"$why" | sed 's/.*install -y //')"
    for c in "${all_cases[@]}"; do report skipped "$c" "$why"; done
    exit 77
fi
rm -rf "$out/sources" && mkdir -p "$out" && source_copy "$CMDMSQ_ROOT" "$out/sources" ||
    abort sources "could not copy the sources into $out/sources"

# The package's version is project()'s (the changelog names it once more).
project=$(sed -n 's/^project(CmdMSQ VERSION \([0-9.]*\) .*/\1/p' "$CMDMSQ_ROOT/CMakeLists.txt")
deb=$(cd "$CMDMSQ_ROOT" && dpkg-parsechangelog -S Version)
if [ -n "$project" ] && [ "${deb%%-*}" = "$project" ]; then
    report ok version
else
    report FAILED version "debian/changelog says $deb, project() $project"
fi

# The cross build needs arm64 as a foreign architecture and its libc,
# installed before any build: libc6-dev:arm64 must be the host's libc6-dev
# version, so installing it may upgrade the host's headers, and the two
# native builds compared for the same bytes must see the same ones.
cross_ready() {
    dpkg --print-foreign-architectures | grep -qx arm64 || {
        [ "$(id -u)" -eq 0 ] || return 1
        dpkg --add-architecture arm64 && apt-get update >/dev/null
    }
    need_pkgs crossbuild-essential-arm64 libc6-dev:arm64 2>/dev/null
}
cross=yes
cross_ready || cross=no

# The source package as a sponsor gets it: the orig tarball is what a
# release is (git archive of the tagged tree, here of the copy committed
# whole), the packaging beside it.
source_package() {
    local dir=$1
    rm -rf "$dir" && mkdir -p "$dir" && cp -a "$out/sources" "$dir/gsm-msq" || return 1
    (cd "$dir/gsm-msq" && git init -q && git add -A &&
        git -c user.name=deb -c user.email=deb@localhost commit -qm sources &&
        git archive --prefix="gsm_MSQ-$project/" -o "../gsm-msq_$project.orig.tar.gz" HEAD &&
        dpkg-buildpackage -S -d -uc -us)
}
native=ok dsc='' clean=no
if step source_package "$out/a.log" source_package "$out/a"; then
    dsc=$(ls "$out"/a/gsm-msq_*.dsc)
    if grep -qx 'Format: 3.0 (quilt)' "$dsc" && grep -q " gsm-msq_$project.orig.tar.gz\$" "$dsc"; then
        report ok source_package
    else
        report FAILED source_package "not a 3.0 (quilt) package with the orig tarball: $(grep '^Format:' "$dsc")"
    fi
else
    report FAILED source_package "dpkg-buildpackage -S (see $out/a.log)"
fi

if [ -z "$dsc" ]; then
    report skipped source_lintian "no source package"
elif lintian -EIL +pedantic --display-experimental --fail-on error,warning "$dsc" >"$out/source-lintian.log" 2>&1 &&
    ! grep -q '^[EW]: ' "$out/source-lintian.log"; then
    report ok source_lintian
else
    grep '^[EW]: ' "$out/source-lintian.log"
    report FAILED source_lintian "$(grep -c '^[EW]: ' "$out/source-lintian.log") errors and warnings (see $out/source-lintian.log)"
fi

# The binaries from the .dsc as Debian builds them: a clean root, exactly
# the Build-Depends, an ordinary user, no network. Where that cannot run
# here they are built from the same .dsc on this machine instead.
if [ -z "$dsc" ]; then
    report skipped clean_build "no source package"
    report FAILED native_build "no source package"
    native=FAILED
else
    why=$("$CMDMSQ_ROOT/scripts/deb-clean-build" "$dsc" "$out/a")
    rc=$?
    junit=$out/a/ctest-results.xml
    if [ $rc -eq 77 ]; then
        report skipped clean_build "$why"
        rm -rf "$out/a/src"
        if step native_build "$out/a/build.log" sh -c 'cd "$1" && dpkg-source -x "$2" src && cd src &&
            dpkg-buildpackage -b -uc -us' sh "$out/a" "$dsc"; then
            cp "$out/a/src/obj-static/ctest-results.xml" "$junit" 2>/dev/null
        else
            native=FAILED
        fi
    elif [ $rc -eq 0 ]; then
        report ok clean_build
        clean=ok
    else
        echo "$why"
        report FAILED clean_build "$(head -n 1 <<<"$why")"
        native=FAILED
    fi
    # The package's own tests run as a package build runs them: dh_auto_test,
    # which also writes them as JUnit (debian/rules). Each is a case here,
    # a failed build's too, so a skip counts as a skip and a failure is
    # named; the build passes only when a test passed.
    : >"$out/a/cases"
    if [ -f "$junit" ] && "$CMDMSQ_ROOT/scripts/junit-cases" "$junit" >"$out/a/cases" 2>"$out/a/cases.err"; then
        relay "$out/a/cases" test.
    fi
    if [ $native = FAILED ]; then
        report FAILED native_build "dpkg-buildpackage (see $out/a/build.log)"
    elif ! grep -q '^case ' "$out/a/cases"; then
        report FAILED native_build "dh_auto_test left no readable $junit (see $out/a/build.log)"
        native=FAILED
    elif grep -q '^case ok ' "$out/a/cases"; then
        report ok native_build
    else
        report FAILED native_build "dh_auto_test passed no test: $(grep -c '^case ' "$out/a/cases") cases, none passed"
    fi
fi

# What boot-systemd is to read: these packages, of these sources.
if [ $native != FAILED ]; then
    (cd "$out/a" && { echo "sources $(sources_hash "$out/sources")"; sha256sum ./*.deb; }) >"$out/a/stamp.new" &&
        mv "$out/a/stamp.new" "$out/a/stamp"
fi

# The autopkgtest and the root without systemd, while the other builds and
# checks run: they read the packages of a, which nothing below changes.
background_pids=()
if [ $native = FAILED ]; then
    report skipped autopkgtest "no native packages"
    report skipped no_systemd "no native packages"
else
    "$CMDMSQ_ROOT/scripts/deb-autopkgtest" "$out/a" "$out/sources" "$out/autopkgtest" >"$out/autopkgtest.cases" 2>&1 &
    background_pids+=($!)
    "$CMDMSQ_ROOT/scripts/deb-no-systemd" "$out/a" "$out/no-systemd" >"$out/no-systemd.cases" 2>&1 &
    background_pids+=($!)
    # A run that stops early still waits for them, never leaving them behind.
    trap 'wait "${background_pids[@]}" 2>/dev/null' EXIT
fi

# packaged NAME WHY FUNCTION ARG...: the case NAME of the native packages,
# skipped without them; FUNCTION's output is why it failed (WHY when it
# says nothing).
packaged() {
    local name=$1 why=$2 said
    shift 2
    if [ $native = FAILED ]; then
        report skipped "$name" "no native packages"
    elif said=$("$@"); then
        report ok "$name"
    else
        report FAILED "$name" "${said:-$why}"
    fi
}

if [ $native = FAILED ]; then
    report skipped lintian "no native packages"
else
    lintian --fail-on error,warning "$out"/a/*_"$(dpkg --print-architecture)".changes >"$out/lintian.log" 2>&1
    rc=$?
    if [ $rc -eq 0 ] && ! grep -q '^[EW]: ' "$out/lintian.log"; then
        report ok lintian
    else
        cat "$out/lintian.log"
        report FAILED lintian "$(grep -c '^[EW]: ' "$out/lintian.log") errors and warnings"
    fi
fi

# aarch64 NAME DIR: the case NAME of the arm64 packages in DIR: every
# program and library in them aarch64.
aarch64() {
    local name=$1 dir=$2 m
    rm -rf "$dir/unpacked"
    for p in "$dir"/*_arm64.deb; do dpkg-deb -x "$p" "$dir/unpacked"; done
    m=$(machines "$dir/unpacked")
    echo "$m"
    if [ -z "$m" ]; then
        report FAILED "$name" "no programs in the arm64 packages"
    elif grep -qv ': AArch64$' <<<"$m"; then
        report FAILED "$name" "not aarch64: $(grep -v ': AArch64$' <<<"$m" | paste -sd' ')"
    else
        report ok "$name"
    fi
}

# The guide's arm64 build, its lines as the guide has them, in the clean
# root that has only the Build-Depends: a step it does not say fails.
cross_steps=$(awk '/^<!-- debian-cross-steps -->$/ { m = 1; next }
             m == 1 && /^```sh$/ { m = 2; next }
             m == 2 && /^```$/ { exit }
             m == 2 { print }
             m == 1 && !/^$/ { exit }' "$CMDMSQ_ROOT/doc/integration.md")
if [ -z "$cross_steps" ]; then
    report FAILED cross_arm64 "doc/integration.md has no sh block after <!-- debian-cross-steps -->"
elif [ "$clean" != ok ]; then
    report skipped cross_arm64 "no clean root (deb.clean_build) to run the guide's arm64 steps in"
else
    printf '%s\n' "$cross_steps" >"$out/cross-steps.sh"
    rm -rf "$out/cross"
    if "$CMDMSQ_ROOT/scripts/deb-clean-build" --steps "$out/cross-steps.sh" "$dsc" "$out/cross" >"$out/cross.log"; then
        aarch64 cross_arm64 "$out/cross"
    else
        cat "$out/cross.log"
        report FAILED cross_arm64 "the guide's arm64 steps in the clean root (see $out/cross/build.log)"
    fi
fi

# A plain cross build, no profile and no nocheck (its test dependencies
# for arm64 not asked for, -d): the tests are off by themselves.
if [ $cross = no ]; then
    report skipped cross_plain "no arm64 cross toolchain (as root: dpkg --add-architecture arm64; apt-get install crossbuild-essential-arm64 libc6-dev:arm64)"
elif DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS//nocheck/} build cross_plain "$out/cross-plain" gsm-msq -a arm64 -d; then
    if grep -q 'dh_auto_configure -B obj-static -- -DBUILD_TESTING=OFF -DCMDMSQ_REQUIRE_TESTS=OFF' "$out/cross-plain/build.log"; then
        aarch64 cross_plain "$out/cross-plain"
    else
        report FAILED cross_plain "configure did not turn the tests off (see $out/cross-plain/build.log)"
    fi
else
    report FAILED cross_plain "dpkg-buildpackage -a arm64 (see $out/cross-plain/build.log)"
fi

# What a device gets: the tools as unpacked from the package.
if [ $native = FAILED ]; then
    report skipped unpacked_tools "no native packages"
else
    rm -rf "$out/unpacked"
    dpkg-deb -x "$(ls "$out"/a/gsm-msq_*.deb)" "$out/unpacked"
    # shellcheck disable=SC2016 # expanded by the inner shell
    if "$CMDMSQ_ROOT/scripts/ns-run" sh -c '
        set -e
        mkdir -p /var/kiv
        "$1/usr/bin/gsm_MSQ" "AT+CSQ"
        out=$("$1/usr/bin/gsm_MSQ_peek")
        echo "$out"
        echo "$out" | grep -qx "  0: type 1, 512 bytes: \"AT+CSQ\""
        "$1/usr/sbin/gsm_MSQ_setup" --version' unpacked "$out/unpacked"; then
        report ok unpacked_tools
    else
        report FAILED unpacked_tools "the unpacked gsm_MSQ did not post, or gsm_MSQ_peek did not list it"
    fi
fi

# Another directory, deeper and otherwise named, and no tests: the same
# bytes in every package. Built where the first was (the clean root, or
# this machine where that root cannot be had): the C library's start files
# are linked into every program, so another point release of libc6-dev
# alone would change them.
b=$out/b/elsewhere
repro() {
    if [ "$clean" = ok ]; then
        rm -rf "$out/b" && "$CMDMSQ_ROOT/scripts/deb-clean-build" "$dsc" "$b" elsewhere/checkout >"$out/b.log"
    else
        build reproducible "$b" checkout
    fi
}
if [ $native = FAILED ]; then
    report skipped reproducible "no native packages"
elif DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS nocheck" repro; then
    differ=()
    for p in "$out"/a/*.deb; do
        cmp -s "$p" "$b/${p##*/}" || differ+=("${p##*/}")
    done
    if [ ${#differ[@]} -eq 0 ]; then
        report ok reproducible
    else
        report FAILED reproducible "differ: ${differ[*]}"
    fi
else
    cat "$out/b.log" 2>/dev/null
    report FAILED reproducible "the second dpkg-buildpackage (see $b/build.log)"
fi

# Both builds install a CMake package (static, then shared): the shared
# one must be what ships, every file of it.
dev_shared() {
    local dir=$1 cm
    rm -rf "${dir:?}/dev" && dpkg-deb -x "$(ls "$dir"/libcmdmsq-dev_*.deb)" "$dir/dev" || return 1
    cm=$(find "$dir/dev" -type d -path '*/cmake/CmdMSQ')
    grep -q 'add_library(CmdMSQ::CmdMSQ SHARED IMPORTED)' "$cm/CmdMSQTargets.cmake" &&
        grep -q 'IMPORTED_SONAME_[A-Z]* "libCmdMSQ.so.1"' "$cm"/CmdMSQTargets-*.cmake
}
if [ $native = FAILED ] || ! ls "$b"/libcmdmsq-dev_*.deb >/dev/null 2>&1; then
    report skipped dev_package "not both native builds"
elif dev_shared "$out/a" && dev_shared "$b"; then
    report ok dev_package
else
    report FAILED dev_package "libcmdmsq-dev's CMake package does not import the shared library throughout"
fi

# The library's manual as a C programmer on the device reads it: man 3 of
# any function's name finds the one page (dh_installman made the links).
dev_manual() {
    local man=$1/man/usr/share/man/man3 fn
    rm -rf "$1/man" && dpkg-deb -x "$(ls "$1"/libcmdmsq-dev_*.deb)" "$1/man" || return 1
    [ -f "$man/CmdMSQ.3.gz" ] || { echo "no /usr/share/man/man3/CmdMSQ.3.gz"; return 1; }
    for fn in Msq_Open Msq_OpenExisting Msq_SendEvent Msq_ReceiveEvent Msq_WaitEvent Msq_Lock Msq_UnLock Msq_IsLocked; do
        [ "$(readlink "$man/$fn.3.gz")" = CmdMSQ.3.gz ] || { echo "$fn.3.gz is no link to CmdMSQ.3.gz"; return 1; }
    done
}
packaged dev_manual "libcmdmsq-dev's manual is missing" dev_manual "$out/a"

# Installing changes nothing a device relies on until the unit is enabled:
# an active tmpfiles.d line would make /var/kiv, after which the first
# gsm_MSQ makes the queue open to everyone.
inert() {
    local dir=$1 files scripts
    rm -rf "$dir/ctl" && dpkg-deb -e "$(ls "$dir"/gsm-msq_*.deb)" "$dir/ctl" &&
        files=$(dpkg-deb -c "$(ls "$dir"/gsm-msq_*.deb)") || return 1
    # Read whole first: under pipefail an early-exiting grep -q would make
    # the writer's SIGPIPE the pipeline's status.
    scripts=$(find "$dir/ctl" \( -name '*inst' -o -name '*rm' \) -exec cat {} +)
    ! grep -q '/tmpfiles\.d/.' <<<"$files" &&
        ! grep -Eq 'systemd-tmpfiles|deb-systemd-invoke (start|restart)' <<<"$scripts"
}
packaged inert_install "installing gsm-msq makes /var/kiv or starts the unit" inert "$out/a"

# Installing makes the group at once: bookworm's debhelper runs
# dh_installsysusers only when asked (debian/rules). An upgrade leaves the
# unit running: a stopped one would take the consumers requiring it along.
maintainer_scripts() {
    local dir=$1 postinst preinst prerm
    rm -rf "$dir/ctl" && dpkg-deb -e "$(ls "$dir"/gsm-msq_*.deb)" "$dir/ctl" || return 1
    postinst=$(cat "$dir/ctl/postinst") preinst=$(cat "$dir/ctl/preinst" 2>/dev/null) prerm=$(cat "$dir/ctl/prerm")
    grep -Eq '^ *systemd-sysusers .*gsm-msq\.conf$' <<<"$postinst" || { echo "postinst runs no systemd-sysusers gsm-msq.conf"; return 1; }
    grep -Eq '^ *addgroup --quiet --system gsmcmd$' <<<"$postinst" || { echo "postinst runs no addgroup --system gsmcmd"; return 1; }
    grep -Eq '^ *systemctl --system daemon-reload' <<<"$postinst" || { echo "postinst runs no daemon-reload"; return 1; }
    ! grep -q 'deb-systemd-invoke stop' <<<"$preinst" || { echo "preinst stops the unit"; return 1; }
    # The one stop left is prerm's, for "remove" alone.
    grep -B2 'deb-systemd-invoke stop' <<<"$prerm" | grep -q '"$1" = remove' ||
        { echo "prerm stops the unit on upgrade: $prerm"; return 1; }
    # Removal stops the timer too, which would otherwise fail ("Unit to
    # trigger vanished") once the service is gone.
    grep -q '^ *deb-systemd-invoke stop gsm_MSQ_metrics.timer' <<<"$prerm" || { echo "prerm does not stop the metrics timer"; return 1; }
    grep -q '^ *deb-systemd-invoke stop gsm_MSQ_setup.service' <<<"$prerm" || { echo "prerm does not stop the setup unit"; return 1; }
    grep -q '^ *rm -f /var/lib/prometheus/node-exporter/gsm_msq.prom$' <<<"$prerm" || { echo "prerm leaves the metrics file"; return 1; }
    grep -qx /etc/default/gsm_MSQ_setup "$dir/ctl/conffiles" || { echo "no conffile /etc/default/gsm_MSQ_setup"; return 1; }
}
packaged maintainer_scripts "gsm-msq's maintainer scripts" maintainer_scripts "$out/a"

# The control fields a device's apt reads, and the sysusers.d file.
control() {
    local dir=$1 f deps
    for p in gsm-msq libcmdmsq1 libcmdmsq-dev; do
        f=$(ls "$dir/${p}_"*.deb) || return 1
        declare "ma_${p//-/_}=$(dpkg-deb -f "$f" Multi-Arch)"
    done
    # shellcheck disable=SC2154 # declared above
    [ "$ma_gsm_msq $ma_libcmdmsq1 $ma_libcmdmsq_dev" = "foreign same same" ] ||
        { echo "Multi-Arch: $ma_gsm_msq $ma_libcmdmsq1 $ma_libcmdmsq_dev (want foreign same same)"; return 1; }
    deps=$(dpkg-deb -f "$(ls "$dir"/gsm-msq_*.deb)" Depends)
    grep -Eq '(^|, )adduser(,|$)' <<<"$deps" || { echo "gsm-msq does not depend on adduser: $deps"; return 1; }
    ! grep -q systemd <<<"$deps" || { echo "gsm-msq depends on systemd: $deps"; return 1; }
    ! dpkg-deb -f "$(ls "$dir"/gsm-msq_*.deb)" Pre-Depends Recommends | grep -q systemd ||
        { echo "gsm-msq pre-depends on or recommends systemd"; return 1; }
    deps=$(dpkg-deb -f "$(ls "$dir"/libcmdmsq-dev_*.deb)" Depends)
    grep -q "libcmdmsq1 (= $(dpkg-deb -f "$(ls "$dir"/libcmdmsq1_*.deb)" Version))" <<<"$deps" ||
        { echo "libcmdmsq-dev: Depends: $deps"; return 1; }
    rm -rf "$dir/data" && dpkg-deb -x "$(ls "$dir"/gsm-msq_*.deb)" "$dir/data" || return 1
    cmp -s "$dir/data/usr/lib/sysusers.d/gsm-msq.conf" "$CMDMSQ_ROOT/examples/gsm_MSQ.sysusers" ||
        { echo "/usr/lib/sysusers.d/gsm-msq.conf is not examples/gsm_MSQ.sysusers"; return 1; }
    # One group throughout: the one sysusers makes, addgroup makes, and
    # the settings file locks the queue to.
    grep -qx 'g gsmcmd -' "$dir/data/usr/lib/sysusers.d/gsm-msq.conf" ||
        { echo "the sysusers.d file makes no system group gsmcmd: $(grep -v '^#' "$dir/data/usr/lib/sysusers.d/gsm-msq.conf")"; return 1; }
    grep -qx 'GSM_MSQ_GROUP=gsmcmd' "$dir/data/etc/default/gsm_MSQ_setup" ||
        { echo "/etc/default/gsm_MSQ_setup does not name the group gsmcmd"; return 1; }
}
packaged control "gsm-msq's control fields" control "$out/a"

# What a program built against libcmdmsq-dev comes to depend on.
symbols() {
    local dir=$1
    rm -rf "${dir:?}/lib" && dpkg-deb -e "$(ls "$dir"/libcmdmsq1_*.deb)" "$dir/lib" || return 1
    grep -qx '\* Build-Depends-Package: libcmdmsq-dev' "$dir/lib/symbols" &&
        grep -qx ' Msq_WaitEvent@Base 1.1.0' "$dir/lib/symbols" && grep -qx ' Msq_Open@Base 1.0.0' "$dir/lib/symbols" &&
        grep -qx ' Msq_OpenExisting@Base 1.3.0' "$dir/lib/symbols" ||
        { echo "libcmdmsq1's symbols: $(paste -sd' ' "$dir/lib/symbols")"; return 1; }
}
packaged symbols "libcmdmsq1 has no symbols file" symbols "$out/a"

# The unit as a device gets it.
unit() {
    local u=$1/lib/systemd/system/gsm_MSQ_setup.service out level
    [ -f "$1/usr/share/doc/gsm-msq/README.Debian" ] || { echo "no README.Debian"; return 1; }
    ls "$1"/usr/share/doc/gsm-msq/integration.md* >/dev/null 2>&1 || { echo "no integration.md"; return 1; }
    [ -f "$1/usr/share/doc/gsm-msq/examples/gsm_MSQ_consumer.service" ] || { echo "no example consumer unit"; return 1; }
    cmp -s "$1/etc/default/gsm_MSQ_setup" "$CMDMSQ_ROOT/examples/gsm_MSQ_setup.default" ||
        { echo "/etc/default/gsm_MSQ_setup is not the example settings file"; return 1; }
    # The metrics writer and its timer as examples/ has them (examples_check
    # verifies them against the built tool).
    for f in gsm_MSQ_metrics.service gsm_MSQ_metrics.timer; do
        cmp -s "$1/lib/systemd/system/$f" "$CMDMSQ_ROOT/examples/$f" || { echo "$f is not the example's"; return 1; }
    done
    if ! out=$(systemd-analyze verify --man=no "$u" 2>&1) || [ -n "$out" ]; then
        echo "verify: $out"
        return 1
    fi
    out=$(systemd-analyze security --offline=true --no-pager "$u" 2>&1) || { echo "security: $out"; return 1; }
    level=$(sed -n 's/^.*Overall exposure level for gsm_MSQ_setup.service: \([0-9.]*\).*/\1/p' <<<"$out")
    awk -v l="$level" 'BEGIN { exit !(l != "" && l < 5.0) }' || { echo "exposure '$level', not below 5.0"; return 1; }
    echo "exposure $level"
}
if [ $native = FAILED ]; then
    report skipped unit "no native packages"
elif ! command -v systemd-analyze >/dev/null 2>&1; then
    report skipped unit "systemd-analyze (systemd) is not installed"
elif why=$(unit "$out/unpacked"); then
    echo "deb.unit: $why"
    report ok unit
else
    report FAILED unit "$why"
fi

if [ ${#background_pids[@]} -gt 0 ]; then
    wait "${background_pids[@]}"
    for c in autopkgtest no-systemd; do
        grep -q '^case ' "$out/$c.cases" || cat "$out/$c.cases"
        relay "$out/$c.cases"
        grep -q '^case ' "$out/$c.cases" || report FAILED "${c//-/_}" "scripts/deb-$c reported no case"
    done
fi
cases_end
