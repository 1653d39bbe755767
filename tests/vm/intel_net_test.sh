#!/usr/bin/env bash
# The Intel gigabit driver in the emulated machine, one boot per adapter
# model QEMU offers (e1000, e1000-82544gc, e1000-82545em, e1000e), all in
# parallel, each with its ROM left out and user networking (restrict=on),
# its TFTP server serving a folder and guest TCP to 10.0.2.100:80
# forwarded to a Python web server on the loopback address serving the
# same folder: a random multi-MiB file.
#
# Boots the network test image of tests/vm/efi_net (the product with one
# start-up step that lists the network devices and sends a DHCP discover
# on each, and a "vmtest-sha256" command that prints the SHA-256 of an
# image's memory) and checks: exactly one net0, run by our driver under
# the adapter's id name on its PCI device, with QEMU's MAC; QEMU's DHCP
# server answers our discover; then at the shell, `ifstat` shows the one
# device under our driver's name, `dhcp` configures it, `imgfetch` brings
# the file by TFTP and by HTTP, and each image's SHA-256 in guest memory
# is the served file's (sha256sum on the host); afterwards `ifstat` counts
# TXE:0 RXE:0; and tshark finds the discover well-formed, both transfers,
# nothing malformed and no bad IP, UDP or TCP checksum in the pcap.
#
# Usage: intel_net_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-intel-net}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_net" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

# From the SATA drive with the firmware's network stack on, as on a real
# machine (run-vm.sh --disk).
export VESK_VM_DISK=sata
PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import sys

import nic_models

MAC = "52:54:00:12:34:56"
MODELS = [("e1000", "82540em", MAC), ("e1000-82544gc", "82544gc", MAC), ("e1000-82545em", "82545em", MAC),
          ("e1000e", "82574l", MAC)]


failures = nic_models.main(sys.argv[1], sys.argv[2], MODELS, "intel")
print(("intel_net_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures else "intel_net_test: PASS")
sys.exit(1 if failures else 0)
PY
