# SPDX-License-Identifier: MIT
# Shared by the shell checks in tests/ (install, configure, README): reading
# a build's cache and a program's needs. Each check defines fail MESSAGE.
# shellcheck shell=bash

# cache_value BUILD_DIR NAME: a variable from a configured build's cache
# (empty when unset).
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# needed FILE: the libraries a program records as NEEDED, one a line.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# libc_only FILE: its NEEDED entries are libc alone (glibc or musl).
libc_only() {
    local libs
    libs=$(needed "$1")
    echo "$1: NEEDED" $libs
    [ -n "$libs" ] || fail "$1: no NEEDED entries (not a dynamic executable?)"
    ! grep -qvE '^libc\.so(\.[0-9]+)?$' <<<"$libs" || fail "$1 needs more than libc"
}
