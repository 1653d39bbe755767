#!/usr/bin/env bash
# The EFI platform layer in the emulated machine.
#
# Builds the test image of tests/vm/efi_platform (the product with a test
# PCI driver for the virtio network adapter) and its boot file, boots them
# from the SATA drive with one virtio-net adapter (no adapter ROM) that the
# firmware's network driver and stack run, and checks on the serial
# console that:
#   - the real EFI entry brings the system up ("Vesk initialising
#     devices..." then "ok");
#   - the platform services answer: a measured tick rate that agrees with
#     the firmware's Stall, the SMBIOS version, and the host bridge 00:00.0
#     read through the PCI root bridge as 8086:29c0 (extended registers
#     too);
#   - the system's driver binding took the adapter from the firmware's
#     driver (only the image holds it, the firmware's Simple Network
#     interface is gone), and, seen from the firmware's handle database after the image
#     returned, the same firmware driver holds it again and its Simple
#     Network handle is back;
#   - the shell answers `echo` typed over serial, and `exit` ends the run.
#
# Usage: efi_platform_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-efi-platform}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_platform" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'EOF'
import re
import sys

from serial_session import SerialSession, SessionError

build, logs = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def holders(text, when):
    found = re.findall(r"probe: %s: (PCI\S+ 1af4:\S+) held by (.*)" % when, text)
    return {where: who.strip() for where, who in found}


vm = SerialSession(f"{build}/vesk_platform_test.efi", log=f"{logs}/efi_platform.log", timeout=240,
                   run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--disk", "sata",
                                "--net", "user"])
vm.start()
try:
    vm.expect("before:", 120)
    vm.expect("simple network handle(s)", 30)
    vm.expect("Vesk initialising devices...", 60)
    report = vm.expect("ok\n", 120)

    m = re.search(r"vmtest: tick rate (\d+) per second", report)
    rate = int(m.group(1)) if m else 0
    check(rate > 0, f"measured tick rate {rate} per second")
    m = re.search(r"vmtest: 100 ms of stall took (\d+) ticks", report)
    tenth = int(m.group(1)) if m else 0
    # Both figures come from the emulated clock, which a loaded host
    # stretches unevenly; a wrong unit or scale is still far outside this.
    check(rate > 0 and abs(tenth - rate / 10) <= rate / 10 * 0.5,
          f"100 ms of Stall took {tenth} ticks, a tenth of the rate")
    m = re.search(r"vmtest: SMBIOS (\d+)\.(\d+), (\d+) structures", report)
    check(m is not None and int(m.group(3)) > 0,
          "SMBIOS " + (f"{m.group(1)}.{m.group(2)}" if m else "missing"))
    check("vmtest: PCI00:00.0 8086:29c0 (0)" in report,
          "host bridge 00:00.0 read through the root bridge as 8086:29c0")
    check("vmtest: PCI00:00.0 register 0x100 read (0)" in report,
          "extended register 0x100 read through the root bridge")
    m = re.search(r"vmtest: took (PCI\S+) 1af4:(1000|1041) from the firmware", report)
    check(m is not None, "the system's driver binding took the virtio adapter")
    check("vmtest: PCI I/O held by this image 1, by other drivers 0; 0 simple network handle(s)"
          in report, "while bound, only the system holds the adapter and the firmware's "
          "network interface is gone")

    # The test build has no built-in image: Ctrl-B gives the shell.
    vm.expect("Press Ctrl-B for the Vesk command line...", 60)
    vm.send("\x02")
    vm.expect("Vesk> ", 30)
    vm.sendline("echo vm-echo-check")
    # The command's output, not the typed line's echo.
    vm.expect("\nvm-echo-check\n", 20)
    vm.expect("Vesk> ", 20)
    check(True, "the shell answered echo over serial")
    vm.sendline("exit")

    vm.expect("vmtest: released", 60)
    vm.expect("probe: image returned 0x0000000000000000", 60)
    vm.expect("after:", 30)
    vm.expect("simple network handle(s)", 30)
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

was = holders(text, "before")
now = holders(text, "after")
check(bool(was) and all(who != "nobody" for who in was.values()),
      f"before the image: {was}")
check(was == now, f"after the image the firmware's driver holds the adapter again: {now}")
m = re.findall(r"probe: (before|after): (\d+) simple network handle", text)
counts = dict(m)
check(int(counts.get("after", 0)) >= 1 and counts.get("after") == counts.get("before"),
      f"simple network handles before/after: {counts}")

print(("efi_platform_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures
      else "efi_platform_test: PASS")
sys.exit(1 if failures else 0)
EOF
