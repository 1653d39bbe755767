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

# The log as the console showed it: a download's progress figure, written
# and rubbed out with backspaces, is gone.
shown="$(mktemp)"
trap 'rm -f "$shown"' EXIT
PYTHONPATH="$HERE" python3 -c '
import sys
from harness import as_shown
from serial_session import clean
with open(sys.argv[1], "rb") as f:
    sys.stdout.write(as_shown(clean(f.read())))' "$log" >"$shown" || { echo "demo_linux_test: FAIL: cannot read $log" >&2; exit 1; }

fail=0
# A download line is the name, three dots or more (a dot a second until the
# length is known), then "ok".
for uri in \
    "http://10\.0\.2\.100/demo\.vesk" \
    "http://10\.0\.2\.100/linux/vmlinuz" \
    "http://10\.0\.2\.100/linux/initrd\.img"; do
    if ! grep -qE -- "$uri\.{3,} ok" "$shown"; then
        echo "demo_linux_test: FAIL: no \"$uri... ok\" in $log" >&2
        fail=1
    fi
done
for expected in \
    "EFI stub: Loaded initrd from command line option" \
    "Command line: vmlinuz initrd=initrd.img console=ttyS0" \
    "initrd: /init runs with vmlinuz initrd=initrd.img console=ttyS0" \
    "VESK-INITRD-REACHED"; do
    if ! grep -qF -- "$expected" "$shown"; then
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
