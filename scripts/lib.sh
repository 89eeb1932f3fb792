# SPDX-License-Identifier: MIT
# Shared by the project's scripts: package set-up, the case lines every
# stage reports and their count, and the helpers more than one stage uses
# (ELF headers, the cached Debian roots, the compiler cache).
# shellcheck shell=bash

# shellcheck disable=SC2034 # for the scripts that source this file
CMDMSQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# need_pkgs PKG...: installs the Debian packages that are missing when run as
# root; otherwise prints the apt-get line to run and fails.
need_pkgs() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages; run as root:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
        apt-get update >/dev/null
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# ELF headers, read with readelf, which reads a file of any machine.
# elf_machine FILE: its machine as readelf names it (AArch64, ARM,
# Advanced Micro Devices X86-64); nothing for a file that is not ELF.
elf_machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
# elf_needed FILE: the libraries it records as NEEDED, one a line.
elf_needed() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# elf_interp FILE: the loader it asks for (PT_INTERP), or nothing.
elf_interp() { readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p'; }

# debian_root TARBALL LOG MMDEBSTRAP_OPTION...: a Debian 12 root made by
# mmdebstrap from Debian's archive into TARBALL, once for every checkout:
# the caller names it by what it holds, so that a change makes another.
# Made under a lock beside it, since other checkouts may be making the
# same one now. Returns 77 after the reason on standard output when the
# archive cannot be reached, 1 after the end of LOG when mmdebstrap failed.
debian_root() {
    local tarball=$1 log=$2 mirror=http://deb.debian.org/debian
    shift 2
    mkdir -p "${tarball%/*}" || return 1
    (
        exec 9>"${tarball%/*}/.lock" && flock 9 || exit 1
        [ ! -s "$tarball" ] || exit 0
        /usr/lib/apt/apt-helper download-file "$mirror/dists/bookworm/InRelease" "$log.InRelease" >"$log" 2>&1 ||
            { echo "Debian's archive cannot be reached ($mirror): $(tail -n 1 "$log")"; exit 77; }
        rm -f "$log.InRelease"
        if ! mmdebstrap "$@" bookworm "$tarball.$$" "$mirror" >"$log" 2>&1; then
            rm -f "$tarball.$$"
            echo "mmdebstrap failed (see $log):"
            tail -n 20 "$log"
            exit 1
        fi
        mv "$tarball.$$" "$tarball"
    )
}

# sources_hash DIR: one checksum of every file below DIR, their names and
# contents, for a later stage to know the sources a build was made from.
sources_hash() {
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
}

# ccache_args DIR TOP: CMake's arguments for compiling through the ccache
# in DIR, one a line; nothing when DIR cannot be written. Paths are taken
# relative to the checkout TOP and the build directory left out, so that a
# clone elsewhere hits what another compiled. Given by scripts/test.sh
# alone: CMake itself names no launcher.
ccache_args() {
    local env="env;CCACHE_DIR=$1;CCACHE_BASEDIR=$2;CCACHE_NOHASHDIR=true;ccache"
    mkdir -p "$1" 2>/dev/null && [ -w "$1" ] || return 0
    printf '%s\n' "-DCMAKE_C_COMPILER_LAUNCHER=$env" "-DCMAKE_CXX_COMPILER_LAUNCHER=$env"
}

# The base of every build: compiler, CMake, and unshare/setpriv for the
# private namespaces.
# shellcheck disable=SC2034 # for the scripts that source this file
BASE_PKGS=(cmake make g++ gcc pkg-config util-linux)

# Every stage of scripts/test.sh reports its tests one per line, in one
# format, which tally counts:
#   case ok NAME
#   case FAILED NAME[: WHY]
#   case skipped NAME: WHY
# ctest stages are converted to it once from their JUnit (scripts/junit-cases);
# the arm64 guest's test programs print it themselves (tests/support/ns_main.cpp);
# a stage script prints it with report, below.

# A stage script's cases: case_prefix (deb., musl., ...) before every NAME;
# a NAME of "" is the stage as a whole (the prefix without its dot).
# The rule of every stage script: it exits 77 after skipping as a whole
# (skip_stage), otherwise non-zero when a case failed or when it reported
# none (cases_end), and reports only what this run found.
case_prefix='' cases_reported=0 cases_failed=0
# report ok|FAILED|skipped NAME [WHY]: one case line (a skip has its WHY).
report() {
    local name=$case_prefix$2
    [ -n "$2" ] || name=${case_prefix%.}
    echo "case $1 $name${3:+: $3}"
    cases_reported=$((cases_reported + 1))
    # As tally counts: what is neither ok nor skipped failed.
    [ "$1" = ok ] || [ "$1" = skipped ] || cases_failed=$((cases_failed + 1))
}
# relay FILE [PREFIX]: the case lines of FILE (another script's) reported
# again, PREFIX before each NAME (a NAME already under case_prefix keeps
# it once); other lines are left out.
relay() {
    local line status name
    while IFS= read -r line; do
        [[ $line == "case "* ]] || continue
        line=${line#case } status=${line%% *} name=${line#* }
        report "$status" "${2:-}${name#"$case_prefix"}"
    done <"$1"
}
# skip_stage WHY: the whole stage skipped here, and the end of the script.
skip_stage() {
    report skipped "" "$1"
    exit 77
}
# abort NAME WHY: a failed case that ends the script (a set-up step the
# rest needs).
abort() {
    report FAILED "$1" "$2"
    exit 1
}
# cases_end: the end of the script, by the rule above.
cases_end() {
    [ "$cases_reported" -gt 0 ] || echo "case FAILED ${case_prefix%.}: no case was reported"
    [ "$cases_failed" -eq 0 ] && [ "$cases_reported" -gt 0 ]
    exit
}

# tally STAGE FILE: counts the case lines in FILE (other lines are ignored),
# prints "STAGE: N passed, M failed, K skipped" (then tally_note, if set)
# and adds to the totals below;
# each skip joins tally_skips as "STAGE: NAME: WHY", each failed case
# tally_failures as "STAGE: NAME[: WHY]", a stage with a failure
# tally_broken. Returns 1 when a case failed.
tally_passed=0 tally_failed=0 tally_skipped=0 tally_skips=() tally_broken=() tally_failures=()
tally() {
    local stage=$1 line status name p=0 f=0 s=0
    while IFS= read -r line; do
        [[ $line == "case "* ]] || continue
        line=${line#case } status=${line%% *} name=${line#* }
        case $status in
        ok) p=$((p + 1)) ;;
        skipped) s=$((s + 1)) tally_skips+=("$stage: $name") ;;
        *) f=$((f + 1)) tally_failures+=("$stage: $name") ;;
        esac
    done <"$2"
    tally_passed=$((tally_passed + p)) tally_failed=$((tally_failed + f))
    tally_skipped=$((tally_skipped + s))
    echo "$stage: $p passed, $f failed, $s skipped${tally_note:-}"
    [ "$f" -eq 0 ] || { tally_broken+=("$stage"); return 1; }
}
