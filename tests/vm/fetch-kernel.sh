#!/usr/bin/env bash
# Fetch Debian's kernel for the emulated machine's Linux boot and keep it
# under the build tree: apt-get download of the package that
# linux-image-amd64 depends on, unpacked with dpkg-deb -x.
#
# Usage: fetch-kernel.sh CACHE_DIR   -> CACHE_DIR/vmlinuz and, for the
#        benchmark's reference, CACHE_DIR/modules/*.ko: the virtio, e1000
#        and 8139 network drivers and the modules they need (kept once there)
set -euo pipefail
cache=${1:?usage: fetch-kernel.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# In load order; the virtio core is built in on some kernels, so only the
# network drivers themselves must be there.
modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci failover net_failover virtio_net e1000 mii 8139cp 8139too"
required="virtio_net e1000 8139cp"
[[ -s "$cache/vmlinuz" && -e "$cache/modules/.complete" ]] &&
    grep -qxF "wanted: $modules" "$cache/modules/.complete" && exit 0

package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
[[ -n "$package" ]] || { echo "fetch-kernel: no kernel package behind linux-image-amd64" >&2; exit 1; }
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$package" >/dev/null)
dpkg-deb -x "$work"/*.deb "$work/root"
kernel=$(ls "$work"/root/boot/vmlinuz-* | head -n 1)
mkdir -p "$cache/modules"
for module in $modules; do
    found=$(find "$work/root/lib/modules" -name "$module.ko*" | head -n 1)
    if [[ -z "$found" ]]; then
        [[ " $required " == *" $module "* ]] && { echo "fetch-kernel: no $module module" >&2; exit 1; }
        continue
    fi
    case "$found" in
        *.ko.xz) xz -dc "$found" > "$cache/modules/$module.ko" ;;
        *.ko.zst) zstd -dqc "$found" > "$cache/modules/$module.ko" ;;
        *) cp "$found" "$cache/modules/$module.ko" ;;
    esac
done
{ echo "wanted: $modules"; (cd "$cache/modules" && ls); } > "$cache/modules/.complete"
cp "$kernel" "$cache/vmlinuz.part"
mv "$cache/vmlinuz.part" "$cache/vmlinuz"
echo "fetch-kernel: $(basename "$kernel") -> $cache/vmlinuz"
