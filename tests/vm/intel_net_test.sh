#!/usr/bin/env bash
# The Intel gigabit driver in the emulated machine, one boot per adapter
# model QEMU offers (e1000, e1000-82544gc, e1000-82545em, e1000e), all in
# parallel, each with its ROM left out and user networking (restrict=on).
#
# Boots the network test image of tests/vm/efi_net (the product with one
# start-up step that lists the network devices and sends a DHCP discover
# on each) and checks: exactly one net0, run by our driver under the
# adapter's id name on its PCI device, with QEMU's MAC; QEMU's DHCP server
# answers our discover; nothing is counted as an error; and tshark finds
# the discover well-formed and nothing malformed in the pcap.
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

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import re
import subprocess
import sys
import threading
import time

from serial_session import SerialSession, SessionError

build, logs = sys.argv[1], sys.argv[2]
MAC = "52:54:00:12:34:56"
MODELS = [("e1000", "82540em"), ("e1000-82544gc", "82544gc"), ("e1000-82545em", "82545em"),
          ("e1000e", "82574l")]
failures = []
lock = threading.Lock()


def check(ok, what):
    with lock:
        print(("ok:   " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            failures.append(what)


def tshark_count(pcap, display_filter):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE",
                          "-o", "udp.check_checksum:TRUE", "-Y", display_filter],
                         capture_output=True, text=True, timeout=60)
    return len([line for line in out.stdout.splitlines() if line.strip()])


def run(model, name):
    pcap = f"{logs}/intel-{model}.pcap"
    started = time.monotonic()
    vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/intel-{model}.log", timeout=240,
                       run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--net", "user",
                                    "--nic", model, "--mac", MAC, "--pcap", pcap])
    vm.start()
    report = ""
    try:
        report = vm.expect("network device(s)", 200)
        # The test build has no built-in image: Ctrl-B gives the shell.
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect("Vesk> ", 60)
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
        rc = vm.wait_exit(60)
        check(rc == 0, f"{model}: machine powered off (status {rc})")
    except SessionError as e:
        check(False, f"{model}: {e}")
        with lock:
            print(vm.tail(3000))
        report = vm.output
    finally:
        vm.close()
    check(time.monotonic() - started < 120, f"{model}: done within two minutes")

    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(len(devices) == 1 and "vmtest: 1 network device(s)" in report,
          f"{model}: exactly one network device: {devices}")
    if devices:
        dev, mac, drv, where = devices[0]
        check(dev == "net0" and mac == MAC, f"{model}: net0 with QEMU's MAC ({dev} {mac})")
        check(drv == name and where.startswith("PCI"), f"{model}: run as {name} on its PCI device ({drv} on {where})")
    m = re.search(r"vmtest: net0 (offer received|no offer); sent (\d+) good (\d+) bad, "
                  r"received (\d+) bad", report)
    check(m is not None and m.group(1) == "offer received", f"{model}: QEMU's DHCP server answered our discover")
    check(m is not None and m.group(3) == "0" and m.group(4) == "0" and int(m.group(2)) >= 1,
          f"{model}: frames counted without errors ({m.group(0) if m else 'no counters'})")
    discover = tshark_count(pcap, f"dhcp.option.dhcp == 1 && eth.src == {MAC} && "
                                  f"dhcp.hw.mac_addr == {MAC} && ip.checksum.status == \"Good\" "
                                  f"&& !_ws.malformed && !_ws.expert")
    check(discover >= 1, f"{model}: the pcap holds our discover, well-formed ({discover})")
    check(tshark_count(pcap, "dhcp.option.dhcp == 2") >= 1, f"{model}: the pcap holds the offer")
    check(tshark_count(pcap, "_ws.malformed") == 0, f"{model}: nothing malformed in the pcap")


threads = [threading.Thread(target=run, args=m) for m in MODELS]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(("intel_net_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures
      else "intel_net_test: PASS")
sys.exit(1 if failures else 0)
PY
