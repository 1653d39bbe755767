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
# Usage: demo-run.sh [--http-root DIR] [--tftp-root DIR] IMAGE [run-vm.sh options]
#   (run-vm.sh options default to --interactive; give any to replace that)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
http_root="$HERE/demo/http" tftp_root="$HERE/demo/tftp"
while (( $# )); do
    case "$1" in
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
    [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

python3 "$HERE/demo_server.py" --root "$http_root" --port-file "$work/port" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { echo "demo-run: the web server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
port="$(cat "$work/port")"
echo "demo-run: web server on 127.0.0.1:$port (guest: http://10.0.2.100/), TFTP from $tftp_root" >&2

launcher="$(dirname "$image")/vm_launcher.efi"
launch=()
[[ -f "$launcher" ]] && launch=(--launcher "$launcher")
"$HERE/run-vm.sh" --image "$image" "${launch[@]}" --nic virtio-net-pci,disable-modern=on \
    --tftp "$tftp_root" --bootfile boot.vesk --http-port "$port" "$@"
