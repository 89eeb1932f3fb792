# Shared by the project's scripts: package set-up and namespace handling.
# shellcheck shell=bash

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

# The base of every build: compiler, CMake, and unshare/setpriv for the
# private namespaces.
BASE_PKGS=(cmake make g++ gcc pkg-config util-linux)
