#!/usr/bin/env bash
# The other ten 8255x models QEMU offers, in one machine: each adapter
# with its ROM left out and a MAC of its own on a user network of its
# own, beside the first one. The network test image's start-up report
# must list every adapter, run by the 8255x driver under the id name of
# its PCI device, with the MAC given to QEMU (read from its EEPROM).
#
# Usage: eepro100_models_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-eepro100-models}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_net" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import re
import sys

from serial_session import SerialSession, SessionError

build, logs = sys.argv[1], sys.argv[2]
FIRST = ("i82557b", "eepro100", "52:54:00:b3:00:00")
# The model, the id name of the PCI device it shows, its MAC.
OTHERS = [("i82550", "82559er"), ("i82551", "82559er"), ("i82557a", "eepro100"), ("i82557c", "eepro100"),
          ("i82558a", "eepro100"), ("i82558b", "eepro100"), ("i82559a", "eepro100"), ("i82559b", "eepro100"),
          ("i82559c", "eepro100"), ("i82562", "82559er")]
OTHERS = [(m, n, "52:54:00:b3:00:%02x" % (i + 1)) for i, (m, n) in enumerate(OTHERS)]
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


extra = []
for i, (model, _, mac) in enumerate(OTHERS):
    extra += ["-netdev", f"user,id=m{i},restrict=on", "-device", f"{model},netdev=m{i},mac={mac},romfile="]
vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/eepro100-models.log", timeout=240,
                   run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--net", "user", "--nic", FIRST[0],
                                "--mac", FIRST[2], "--"] + extra)
vm.start()
report = ""
try:
    report = vm.expect("network device(s)", 200)
    report += vm.expect("Press Ctrl-B for the Vesk command line...", 120)
    vm.send("\x02")
    vm.expect("Vesk> ", 60)
    vm.sendline("exit")
    vm.expect("probe: image returned", 60)
    check(vm.wait_exit(60) == 0, "machine powered off")
except SessionError as e:
    check(False, str(e))
    print(vm.tail(3000))
    report = report or vm.output
finally:
    vm.close()

found = {mac: (drv, where) for _, mac, drv, where in re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)}
check(len(found) == 1 + len(OTHERS), f"one network device per adapter ({len(found)})")
for model, name, mac in [FIRST] + OTHERS:
    drv, where = found.get(mac, (None, ""))
    check(drv == name and where.startswith("PCI"), f"{model}: {mac} run as {name} ({drv} on {where})")
print(("eepro100_models_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures
      else "eepro100_models_test: PASS")
sys.exit(1 if failures else 0)
PY
