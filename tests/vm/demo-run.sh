#!/usr/bin/env bash
# `make run`: boots an image in the emulated machine on the demo network.
#
# The demo network is QEMU user networking (restrict=on) with virtio-net:
# its DHCP server hands out 10.0.2.15 and the boot file boot.vesk, its TFTP
# server on 10.0.2.2 serves tests/vm/demo/tftp, and the guest's TCP to
# 10.0.2.100:80 is forwarded to a small web server on the loopback address
# that serves tests/vm/demo/http (started here, stopped when the run ends).
# The default build's built-in image chains http://10.0.2.100/demo.vesk;
# the build without one boots the DHCP boot file from TFTP.
#
# Usage: demo-run.sh [--http-root DIR] [--tftp-root DIR] [--linux-kernel FILE] IMAGE
#                    [run-vm.sh options]
#   (run-vm.sh options default to --interactive; give any to replace that)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
http_root="$HERE/demo/http" tftp_root="$HERE/demo/tftp" linux_kernel=""
while (( $# )); do
    case "$1" in
        --linux-kernel) linux_kernel="$2"; shift 2 ;;
        --http-root) http_root="$2"; shift 2 ;;
        --tftp-root) tftp_root="$2"; shift 2 ;;
        *) break ;;
    esac
done
(( $# )) || { echo "usage: demo-run.sh IMAGE [run-vm.sh options]" >&2; exit 2; }
image="$1"; shift
(( $# )) || set -- --interactive

work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")"
server=""
cleanup() {
    [[ -n "$server" ]] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# With a kernel given (--linux-kernel FILE), the web server also offers
# linux/vmlinuz and a busybox linux/initrd.img, which the demo script boots.
if [[ -n "$linux_kernel" ]]; then
    mkdir -p "$work/http"
    cp -r "$http_root/." "$work/http/"
    mkdir -p "$work/http/linux"
    cp "$linux_kernel" "$work/http/linux/vmlinuz"
    python3 "$HERE/make_initrd.py" "$work/http/linux/initrd.img"
    http_root="$work/http"
fi

python3 "$HERE/demo_server.py" --root "$http_root" --port-file "$work/port" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { echo "demo-run: the web server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
port="$(cat "$work/port")"
echo "demo-run: web server on 127.0.0.1:$port (guest: http://10.0.2.100/), TFTP from $tftp_root" >&2

launcher="$(dirname "$image")/vm_launcher.efi"
launch=()
[[ -f "$launcher" ]] && launch=(--launcher "$launcher")
rc=0
"$HERE/run-vm.sh" --image "$image" "${launch[@]}" --nic virtio-net-pci,disable-modern=on \
    --tftp "$tftp_root" --bootfile boot.vesk --http-port "$port" "$@" || rc=$?
# The machine leaned on the web server: one that died on the way fails the run.
if ! kill -0 "$server" 2>/dev/null; then
    echo "demo-run: the web server died during the run" >&2
    cat "$work/server.log" >&2
    (( rc )) || rc=1
fi
exit "$rc"
