# SPDX-License-Identifier: MIT
# Shared by the shell checks in tests/ (install, configure, README): reading
# a build's cache and a program's needs, copying the sources. Each check
# defines fail MESSAGE. The ELF readers are scripts/lib.sh's.
# shellcheck shell=bash
# shellcheck source=../../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# ctest_json BUILD_DIR [CTEST_ARG...]: the build's tests as ctest lists
# them (--show-only=json-v1), read from a copy of its test files: ctest
# rewrites its log where it reads them, and the log of the ctest running
# the check must stay whole. A test's directory is the build's, as there.
# ctest is $CTEST, or the first on PATH.
ctest_json() {
    local build list f rc=0
    build=$(cd "$1" && pwd) && list=$(mktemp -d) || return 1
    shift
    (cd "$build" && find . -name CTestTestfile.cmake) | while IFS= read -r f; do
        mkdir -p "$list/${f%/*}" && cp "$build/$f" "$list/$f"
    done
    (cd "$list" && "${CTEST:-ctest}" --show-only=json-v1 "$@") >"$list.json" || rc=$?
    sed "s|\"$list|\"$build|g" "$list.json"
    rm -rf "$list" "$list.json"
    return "$rc"
}

# cache_value BUILD_DIR NAME: a variable from a configured build's cache
# (empty when unset).
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# libc_names NAME...: the names are libc's alone: libc.so (glibc or musl)
# and, beside it, libc's own dynamic loader (ld-linux-*.so.N), which a
# program names once it uses a symbol the loader defines: on aarch64 and
# armhf, -fstack-protector-strong (debhelper's and Buildroot's default) puts
# the stack guard there. Anything else (libstdc++, libgcc_s, libCmdMSQ) is
# more than libc.
libc_names() {
    local name libc=0
    for name in "$@"; do
        if [[ $name =~ ^libc\.so(\.[0-9]+)?$ ]]; then
            libc=1
        elif ! [[ $name =~ ^ld-linux(-[a-z0-9_-]+)?\.so\.[0-9]+$ ]]; then
            return 1
        fi
    done
    [ "$libc" = 1 ]
}

# libc_only FILE: its NEEDED entries are libc alone (libc_names).
libc_only() {
    local libs
    libs=$(elf_needed "$1")
    echo "$1: NEEDED" $libs
    [ -n "$libs" ] || fail "$1: no NEEDED entries (not a dynamic executable?)"
    # shellcheck disable=SC2086 # one library a word
    libc_names $libs || fail "$1 needs more than libc"
}

# source_copy SRC DEST: the sources as a reader has them, into DEST. In a
# git checkout, its tracked and new files (those in the working tree) but build trees that .gitignore
# does not name (any new directory holding a CMakeCache.txt: a package
# build's obj-* in a clone made before .gitignore named them); in a plain
# tree (a source package, an unpacked tarball) every file but build trees:
# build/, any directory holding a CMakeCache.txt (a package build's obj-*),
# and DEST's own directory when it lies in SRC (the check's scratch
# directory). The copy belongs to whoever makes it: root copying a tree
# another user owns would otherwise keep their ownership, and git refuses
# such a tree as root ("dubious ownership").
source_copy() {
    local scratch builds=() d
    scratch=$(dirname "$2")
    mkdir -p "$2"
    if [ "$(git -C "$1" rev-parse --show-toplevel 2>/dev/null)" = "$1" ]; then
        while IFS= read -r -d '' d; do
            [ "$d" = CMakeCache.txt ] || builds+=(":(exclude,literal)${d%/CMakeCache.txt}")
        done < <(git -C "$1" ls-files -o --exclude-standard -z -- '*CMakeCache.txt')
        # A tracked file deleted without git rm is listed but not there:
        # left out, as the reader's tree has it.
        (cd "$1" && git ls-files -co --exclude-standard -z -- . "${builds[@]}" |
            while IFS= read -r -d '' d; do [ ! -e "$d" ] && [ ! -L "$d" ] || printf '%s\0' "$d"; done |
            xargs -0 tar -cf - 2>/dev/null)
    else
        tar -C "$1" --exclude=./build --exclude=./.git --exclude-tag-all=CMakeCache.txt \
            --exclude="./${scratch#"$1"/}" -cf - .
    fi | tar -xf - --no-same-owner -C "$2"
}
