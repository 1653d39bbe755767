#!/usr/bin/env bash
# Fetch Debian's kernel for the emulated machine's Linux boot and keep it
# under the build tree: apt-get download of the package that
# linux-image-amd64 depends on, unpacked with dpkg-deb -x.
#
# Usage: fetch-kernel.sh CACHE_DIR   -> CACHE_DIR/vmlinuz (kept once there)
set -euo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
[[ -s "$cache/vmlinuz" ]] && exit 0

package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
[[ -n "$package" ]] || { echo "fetch-kernel: no kernel package behind linux-image-amd64" >&2; exit 1; }
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$package" >/dev/null)
dpkg-deb -x "$work"/*.deb "$work/root"
kernel=$(ls "$work"/root/boot/vmlinuz-* | head -n 1)
cp "$kernel" "$cache/vmlinuz.part"
mv "$cache/vmlinuz.part" "$cache/vmlinuz"
echo "fetch-kernel: $(basename "$kernel") -> $cache/vmlinuz"
