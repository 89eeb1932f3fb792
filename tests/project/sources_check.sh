#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/sources_check.sh
#
# source_copy (tests/support/checks.sh), which gives readme_check the
# sources a reader has, from a plain tree without .git as a source package
# unpacks it: the same files as from this checkout, and no build tree, be it
# build/ or a package build's obj-* (a directory with a CMakeCache.txt);
# nor from a git clone in which a package was built.
# Exits 77 (a skip) outside a git checkout, which then has no list of its
# files to compare with; readme_check itself runs from the plain tree there.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] ||
    { echo "sources_check: skipped: git reads no checkout at $src here (none, or another user's)"; exit 77; }
work=$(mktemp -d "$PWD/sources_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "sources_check: $*" >&2; exit 1; }
. "$src/tests/support/checks.sh"

# files DIR: every file below DIR, sorted, relative.
files() { (cd "$1" && find . ! -type d | sort); }

source_copy "$src" "$work/checkout"
[ -f "$work/checkout/README.md" ] || fail "no README.md copied from the checkout"
# The plain tree: the checkout's files and a package build's leftovers.
cp -a "$work/checkout" "$work/plain"
mkdir -p "$work/plain/build/native" "$work/plain/obj-x86_64-linux-gnu/src"
touch "$work/plain/build/native/CMakeCache.txt" "$work/plain/obj-x86_64-linux-gnu/CMakeCache.txt" \
    "$work/plain/obj-x86_64-linux-gnu/src/gsm_MSQ"
source_copy "$work/plain" "$work/copy"
diff <(files "$work/checkout") <(files "$work/copy") ||
    fail "the copy from a plain tree differs from the checkout's (< checkout, > copy)"
# A clone with a package build's trees in it (dpkg-buildpackage in a git
# checkout): neither the obj-* that .gitignore names nor one it does not
# (a build tree of another name) is copied; a new source file is.
git clone -q "$src" "$work/clone"
for d in obj-x86_64-linux-gnu obj-static other-build; do
    mkdir -p "$work/clone/$d/src"
    touch "$work/clone/$d/CMakeCache.txt" "$work/clone/$d/src/gsm_MSQ"
done
touch "$work/clone/new_source.c"
# A tracked file deleted without git rm is not in the copy, and the copy
# is made all the same (scripts/deb.sh once stopped there, reporting nothing).
rm "$work/clone/NEWS.md"
source_copy "$work/clone" "$work/cloned" || fail "no copy of a clone with a tracked file deleted"
diff <({ git -C "$work/clone" ls-files | grep -vx NEWS.md | sed 's|^|./|'; echo ./new_source.c; } | LC_ALL=C sort) \
    <(files "$work/cloned" | LC_ALL=C sort) ||
    fail "the copy from a clone with build trees is not its files (< files, > copy)"
echo "sources_check: $(files "$work/copy" | wc -l) files, the same from a plain tree and no build tree from a clone"
