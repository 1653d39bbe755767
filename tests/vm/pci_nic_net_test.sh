#!/usr/bin/env bash
# The 10/100 PCI drivers with an emulator model in the emulated machine:
# the 8255x driver on i82557b, i82559er and i82801, pcnet32 on pcnet and
# the Realtek driver on rtl8139, one boot per model, all in parallel, each
# with its ROM left out, a MAC of its own (not QEMU's default, so that the
# address is seen to come from the adapter's EEPROM or PROM) and user
# networking (restrict=on),
# its TFTP server serving a folder and guest TCP to 10.0.2.100:80
# forwarded to a Python web server on the loopback address serving the
# same folder: a random multi-MiB file.
#
# Boots the network test image of tests/vm/efi_net (the product with one
# start-up step that lists the network devices and sends a DHCP discover
# on each, and a "vmtest-sha256" command that prints the SHA-256 of an
# image's memory) and checks: exactly one net0, run by our driver under
# the adapter's id name on its PCI device, with the MAC given to QEMU; QEMU's DHCP
# server answers our discover; then at the shell, `ifstat` shows the one
# device under our driver's name, `dhcp` configures it, `imgfetch` brings
# the file by TFTP and by HTTP, and each image's SHA-256 in guest memory
# is the served file's (sha256sum on the host); afterwards `ifstat` counts
# TXE:0 RXE:0; and tshark finds the discover well-formed, both transfers,
# nothing malformed and no bad IP, UDP or TCP checksum in the pcap.
#
# Usage: pci_nic_net_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-pci-nic-net}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_net" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

# From the SATA drive with the firmware's network stack on, as on a real
# machine (run-vm.sh --disk).
export VESK_VM_DISK=sata
PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import re
import sys

import nic_models

MODELS = [("i82557b", "eepro100", "52:54:00:a2:00:01"), ("i82559er", "82559er", "52:54:00:a2:00:02"),
          ("i82801", "82562em", "52:54:00:a2:00:03"), ("pcnet", "pcnet32", "52:54:00:a2:00:04"),
          ("rtl8139", "rtl8139", "52:54:00:a2:00:05")]


# What the test build's report shows of the models themselves.
def extra_checks(model, report, check):
    if model == "rtl8139":
        m = re.search(r"vmtest: net0 realtek c\+ command 0x([0-9a-f]{4}) receive size 0x([0-9a-f]{4})", report)
        check(m is not None and int(m.group(1), 16) & 0x1b == 0x1b and int(m.group(2), 16) != 0x5f6,
              f"{model}: the model keeps the C+ command bits and has no gigabit receive size: "
              f"run as C+ ({m.group(0) if m else 'no report'})")
    if model == "pcnet":
        m = re.search(r"vmtest: net0 pcnet chip id 0x([0-9a-f]{8})", report)
        check(m is not None and int(m.group(1), 16) & 0xfff == 3 and (int(m.group(1), 16) >> 12) & 0xffff == 0x2621,
              f"{model}: version 0x2621 (full duplex, no MII) ({m.group(0) if m else 'no report'})")


failures = nic_models.main(sys.argv[1], sys.argv[2], MODELS, "pcinic", extra_checks)
print(("pci_nic_net_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures else "pci_nic_net_test: PASS")
sys.exit(1 if failures else 0)
PY
