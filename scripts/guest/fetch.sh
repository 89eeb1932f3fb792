#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/guest/fetch.sh DIR
#
# Puts Debian's arm64 kernel (DIR/vmlinuz, an uncompressed arm64 Image) and
# busybox (DIR/busybox, static) into DIR, once: later runs find them there.
# The packages come through an apt state of DIR's own, so the host's dpkg
# never learns of arm64 and its own package lists stay as they are. The
# kernel package's name changes with every kernel update, so it is looked up
# through the linux-image-arm64 metapackage each time a fetch is needed.
# Where it may, it fetches them once for every checkout into
# CMDMSQ_GUEST_CACHE (default /var/cache/cmdmsq/guest; empty for none) and
# copies them from there: a fresh clone does not download them again.
set -euo pipefail
dir=${1:?usage: fetch.sh DIR}
[ -s "$dir/vmlinuz" ] && [ -x "$dir/busybox" ] && exit 0
# One fetch into DIR at a time: the guest stage and the boot of the
# Buildroot image run side by side and may both ask. Asked again under the
# lock, the other may have fetched meanwhile.
if [ -z "${CMDMSQ_FETCH_LOCKED:-}" ]; then
    mkdir -p "$dir"
    CMDMSQ_FETCH_LOCKED=1 exec flock "$dir/.fetch.lock" "$0" "$@"
fi
cache=${CMDMSQ_GUEST_CACHE-/var/cache/cmdmsq/guest}
if [ -n "$cache" ] && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
    # One fetch at a time: other checkouts may be filling it now.
    CMDMSQ_GUEST_CACHE='' flock "$cache/.lock" "$0" "$cache"
    mkdir -p "$dir"
    cp "$cache/vmlinuz" "$dir/vmlinuz.new" && mv "$dir/vmlinuz.new" "$dir/vmlinuz"
    cp "$cache/busybox" "$dir/busybox.new" && mv "$dir/busybox.new" "$dir/busybox"
    exit 0
fi
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs"
: >"$dir/apt/status"
apt_opts=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache"
    -o Dir::State::Status="$dir/apt/status"
    -o Dir::Cache::pkgcache="$dir/apt/cache/pkgcache.bin"
    -o Dir::Cache::srcpkgcache="$dir/apt/cache/srcpkgcache.bin"
    -o APT::Update::Post-Invoke::= -o APT::Update::Post-Invoke-Success::=
    -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
kernel=$(apt-cache "${apt_opts[@]}" depends linux-image-arm64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
[ -n "$kernel" ] || { echo "guest fetch: no kernel behind linux-image-arm64" >&2; exit 1; }
echo "guest fetch: $kernel, busybox-static" >&2
(cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download "$kernel" busybox-static)

# The kernel image alone (its modules are not used), and the one binary.
tmp=$(mktemp -d "$dir/unpack.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --fsys-tarfile "$dir"/debs/"$kernel"_*.deb | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*'
dpkg-deb --fsys-tarfile "$dir"/debs/busybox-static_*.deb | tar -x -C "$tmp" ./bin/busybox
mv "$tmp"/boot/vmlinuz-* "$dir/vmlinuz.new" && mv "$dir/vmlinuz.new" "$dir/vmlinuz"
mv "$tmp/bin/busybox" "$dir/busybox"
# The debs and lists served their purpose; the two files are what is kept.
rm -rf "$dir/debs" "$dir/apt"
