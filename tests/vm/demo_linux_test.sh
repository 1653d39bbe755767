#!/usr/bin/env bash
# `make run` all the way: the default build's built-in image chains the demo
# script over HTTP, which fetches Debian's kernel and the busybox initrd
# from the demo web server and boots them; /init's marker ends the run.
#
# Usage: demo_linux_test.sh EFI_DIR KERNEL_CACHE LOG
# Exit status: 0 pass, 1 fail, 77 skipped (no kernel to be had).
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
efi_dir=$1 cache=$2 log=$3
mkdir -p "$(dirname "$log")"
"$HERE/fetch-kernel.sh" "$cache" || { echo "demo_linux_test: skipped: no kernel package to be had"; exit 77; }

"$HERE/demo-run.sh" --linux-kernel "$cache/vmlinuz" "$efi_dir/vesk.efi" \
    --launcher "$efi_dir/vm_launcher.efi" --log "$log" --quiet --timeout 400
rc=$?

# The job monitor draws its progress with backspaces over the line; the
# log is read as the terminal shows it.
screen=$(python3 -c '
import sys
for raw in open(sys.argv[1], errors="replace").read().split("\n"):
    out, pos = [], 0
    for ch in raw:
        if ch == "\b": pos = max(0, pos - 1); continue
        if pos < len(out): out[pos] = ch
        else: out.append(ch)
        pos += 1
    print("".join(out).rstrip())
' "$log")

fail=0
for expected in \
    "http://10.0.2.100/demo.vesk... ok" \
    "http://10.0.2.100/linux/vmlinuz... ok" \
    "http://10.0.2.100/linux/initrd.img... ok" \
    "EFI stub: Loaded initrd from command line option" \
    "Command line: vmlinuz initrd=initrd.img console=ttyS0" \
    "initrd: /init runs with vmlinuz initrd=initrd.img console=ttyS0" \
    "VESK-INITRD-REACHED"; do
    if ! grep -qF -- "$expected" <<<"$screen"; then
        echo "demo_linux_test: FAIL: no \"$expected\" in $log" >&2
        fail=1
    fi
done
if (( rc != 0 )); then
    echo "demo_linux_test: FAIL: the run ended with status $rc (the machine did not power off)" >&2
    fail=1
fi
(( fail )) && { tail -n 40 "$log" >&2; exit 1; }
echo "demo_linux_test: pass"
