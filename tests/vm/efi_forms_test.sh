#!/usr/bin/env bash
# The provided device's interface identifier and configuration form in the
# emulated machine.
#
# Builds the forms test image of tests/vm/efi_forms (the product with one
# start-up step that gives net0 an "nvo" block over RAM) and its boot
# file, boots them with one virtio-net adapter (no adapter ROM) and checks
# on the serial console that:
#   - net0 is published with one interface identifier under both GUIDs,
#     whose "!PXE" is valid, and only the system's own opens hold it, also
#     after a recursive ConnectController;
#   - the UNDI behind it, driven through "!PXE" as a firmware stack would,
#     sends an ARP request for 10.0.2.2 and receives QEMU's reply, both
#     in the pcap of the wire;
#   - OVMF's HII database took the form and exports it back with its
#     forms and strings packages;
#   - a configuration string routed through the config access stores
#     "hostname", which the shell's `show net0.nvo/hostname` prints and
#     ExtractConfig gives back as hex text;
#   - once the image has returned, the boot file finds no interface
#     identifier, and no more config accesses or package lists than before.
#
# Usage: efi_forms_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-efi-forms}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_forms" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import os
import re
import subprocess
import sys

from harness import tshark_count
from serial_session import SerialSession, SessionError

build, logs = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


MAC = "52:54:00:12:34:56"
pcap = f"{logs}/efi_forms.pcap"
if os.path.exists(pcap):
    os.unlink(pcap)


vm = SerialSession(f"{build}/vesk_forms_test.efi", log=f"{logs}/efi_forms.log", timeout=240,
                   run_vm_args=["--launcher", f"{build}/forms_probe.efi", "--net", "user", "--pcap", pcap])
vm.start()
text = ""
try:
    vm.expect("probe: before:", 120)
    vm.expect("\n", 10)
    vm.expect("Vesk initialising devices...", 60)
    report = vm.expect("ok\n", 120)
    check(re.search(r"vmtest: net0\.nvo registered \(0\)", report) is not None, "net0 has an nvo block")
    check("vmtest: nii one interface 1, !PXE 1, sum 0" in report,
          "one interface identifier under both GUIDs, with a valid !PXE")
    held = re.findall(r"vmtest: nii held by us (\d+), by others (\d+)", report)
    check(len(held) == 2 and all(h == ("2", "0") for h in held),
          f"only the system's own opens hold the interface identifier, before and after a "
          f"recursive connect: {held}")
    check("vmtest: undi start 0 init 0 fill 0 transmit 0, buffer back 1, arp reply 1, shutdown 0 stop 0"
          in report, "UNDI START, INITIALIZE, FILL_HEADER, TRANSMIT of an ARP request, its buffer "
          "back from GET_STATUS, QEMU's reply through RECEIVE, SHUTDOWN, STOP")
    m = re.search(r"vmtest: form exported, (\d+) bytes, packages((?: [0-9a-f]{2})+)", report)
    # The firmware adds a device-path package (08) of the handle it was given.
    types = m.group(2).split() if m else []
    check("02" in types and "04" in types and types[-1:] == ["df"],
          f"the firmware's HII database exports our forms and strings packages: {types}"
          + (f" ({m.group(1)} bytes)" if m else ""))
    check("vmtest: route 0, extract 0: hostname=0076006d002d0066006f0072006d" in report,
          "RouteConfig stored hostname and ExtractConfig gives it back")

    vm.expect("Press Ctrl-B for the Vesk command line...", 60)
    vm.send("\x02")
    vm.expect("Vesk> ", 30)
    vm.sendline("show net0.nvo/hostname")
    shown = vm.expect("Vesk> ", 20)
    check("vm-form" in shown, "show net0.nvo/hostname prints what the form stored")
    vm.sendline("exit")
    vm.expect("probe: image returned 0x0000000000000000", 60)
    vm.expect("probe: after:", 30)
    vm.expect("\n", 10)
    text = vm.output
    rc = vm.wait_exit(60)
    check(rc == 0, f"machine powered off (status {rc})")
except SessionError as e:
    failures.append(str(e))
    print("FAIL:", e)
    print("---- last output ----")
    print(vm.tail(3000))
    text = vm.output
finally:
    vm.close()

counts = {}
for when, n30, n31, access, lists in re.findall(
        r"probe: (before|after): nii30 (\d+), nii31 (\d+), config access (\d+), package lists (\d+)", text):
    counts[when] = (int(n30), int(n31), int(access), int(lists))
before, after = counts.get("before"), counts.get("after")
check(after is not None and after[:2] == (0, 0),
      f"after the image no interface identifier is left: {after}")
check(before is not None and after is not None and after[2] <= before[2] and after[3] <= before[3],
      f"after the image no config access or package list of ours is left: before {before}, after {after}")

check(tshark_count(pcap, f"arp.opcode == 1 && eth.src == {MAC} && arp.dst.proto_ipv4 == 10.0.2.2") >= 1,
      "the pcap holds our ARP request for 10.0.2.2")
check(tshark_count(pcap, f"arp.opcode == 2 && arp.src.proto_ipv4 == 10.0.2.2 && eth.dst == {MAC}") >= 1,
      "the pcap holds QEMU's ARP reply to us")

sys.exit(1 if failures else 0)
PY
