#!/usr/bin/env bash
# The first network adapters in the emulated machine.
#
# Builds the network test image of tests/vm/efi_net (the product with one
# start-up step that lists the network devices and sends a DHCP discover
# on each) and boots it under QEMU user networking (restrict=on), the wire
# recorded by QEMU's filter-dump, from the SATA drive with the firmware's
# network stack running on the adapter (run-vm.sh --disk sata):
#   - a legacy-only virtio-net (disable-modern=on, 1af4:1000): exactly one
#     net0, run by the native "virtio-net" driver (ifstat names it), with
#     QEMU's MAC; once more booted from the virtio disk, where the firmware
#     never started its network stack;
#   - a modern-only virtio-net (disable-legacy=on, 1af4:1041), which no
#     native driver takes: net0 runs over the firmware's Simple Network
#     protocol through the "SNP" driver;
#   - a VMware vmxnet3 (15ad:07b0), for which the firmware has no driver:
#     exactly one net0, run by the native "vmxnet3" driver, with QEMU's MAC.
# On both, QEMU's DHCP server answers our discover (the pcap shows the
# discover well-formed, checksums verified, and the offer), nothing is
# counted as an error, and after the image returned the adapter is held as
# it was before (by the firmware's driver; by nobody for vmxnet3). A third boot puts the legacy adapter on
# a TAP device inside a namespace this test makes, where dnsmasq answers
# instead (when the machine lets us make namespaces). No adapter ROM is
# loaded.
#
# Usage: efi_net_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-efi-net}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_net" -B "$build" -G Ninja \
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
MAC = "52:54:00:12:34:56"


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def holders(text, when):
    found = re.findall(r"probe: %s: (PCI\S+ (?:1af4|15ad):\S+) held by (.*)" % when, text)
    return {where: who.strip() for where, who in found}


def run(label, nic, driver, net_args=("--net", "user"), server="10.0.2.2", firmware_snp=True,
        disk="sata"):
    pcap = f"{logs}/net-{label}.pcap"
    vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/net-{label}.log", timeout=240,
                       run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--disk", disk, *net_args,
                                    "--nic", nic, "--mac", MAC, "--pcap", pcap])
    vm.start()
    text = ""
    try:
        vm.expect("before:", 120)
        vm.expect("simple network handle(s)", 30)
        report = vm.expect("network device(s)", 180)
        # The test build has no built-in image: Ctrl-B gives the shell.
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect("Vesk> ", 60)
        vm.sendline("ifstat")
        vm.expect("ifstat\n", 30)
        shown = vm.expect("Vesk> ", 30)
        listed = re.findall(r"^(net\d+): (\S+) using (\S+) on (\S+) \(", shown, re.M)
        check(len(listed) == 1 and listed[0][:3] == ("net0", MAC, driver),
              f"{label}: ifstat names net0 using {driver} ({listed})")
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
        vm.expect("after:", 30)
        vm.expect("simple network handle(s)", 30)
        text = vm.output
        rc = vm.wait_exit(60)
        check(rc == 0, f"{label}: machine powered off (status {rc})")
    except SessionError as e:
        failures.append(f"{label}: {e}")
        print("FAIL:", e)
        print(vm.tail(3000))
        text = vm.output
        report = text
    finally:
        vm.close()

    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(len(devices) == 1 and "vmtest: 1 network device(s)" in report,
          f"{label}: exactly one network device: {devices}")
    if devices:
        name, mac, drv, where = devices[0]
        check(name == "net0" and mac == MAC, f"{label}: net0 with QEMU's MAC ({name} {mac})")
        check(drv == driver, f"{label}: run by the {driver} driver (found {drv} on {where})")
    m = re.search(r"vmtest: net0 (offer received|no offer); sent (\d+) good (\d+) bad, "
                  r"received (\d+) bad", report)
    check(m is not None and m.group(1) == "offer received",
          f"{label}: the DHCP server ({server}) answered our discover")
    check(m is not None and m.group(3) == "0" and m.group(4) == "0" and int(m.group(2)) >= 1,
          f"{label}: frames counted without errors ({m.group(0) if m else 'no counters'})")

    discover = tshark_count(pcap, f"dhcp.option.dhcp == 1 && eth.src == {MAC} && "
                                  f"dhcp.hw.mac_addr == {MAC} && ip.checksum.status == \"Good\" "
                                  f"&& !_ws.malformed && !_ws.expert")
    check(discover >= 1, f"{label}: the pcap holds our discover, well-formed ({discover})")
    offer = tshark_count(pcap, f"dhcp.option.dhcp == 2 && ip.src == {server}")
    check(offer >= 1, f"{label}: the pcap holds the server's offer ({offer})")

    was, now = holders(text, "before"), holders(text, "after")
    check(bool(was) and was == now,
          f"{label}: after the image the adapter is held as before ({was} / {now})")
    counts = dict(re.findall(r"probe: (before|after): (\d+) simple network handle", text))
    check((int(counts.get("after", 0)) >= 1 or not firmware_snp) and "after" in counts
          and counts.get("after") == counts.get("before"),
          f"{label}: simple network handles before/after: {counts}")


def run_on_tap():
    ns = f"vesk-vm-{os.getpid()}"
    sh = lambda *cmd: subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if sh("ip", "netns", "add", ns).returncode != 0:
        print("skip: tap: no network namespace can be made here")
        return
    dnsmasq = None
    try:
        inside = ["ip", "netns", "exec", ns]
        ok = all(sh(*inside, *c).returncode == 0 for c in (
            ["ip", "link", "set", "lo", "up"],
            ["ip", "tuntap", "add", "dev", "vtap0", "mode", "tap"],
            ["ip", "addr", "add", "192.168.77.1/24", "dev", "vtap0"],
            ["ip", "link", "set", "vtap0", "up"]))
        check(ok, "tap: a TAP device in a namespace of the test's own")
        if not ok:
            return
        dnsmasq = subprocess.Popen(
            inside + ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--port=0",
                      "--interface=vtap0", "--bind-dynamic", "--dhcp-range=192.168.77.50,192.168.77.99",
                      f"--pid-file={logs}/dnsmasq-{ns}.pid", f"--dhcp-leasefile={logs}/dnsmasq-{ns}.leases",
                      "--log-dhcp", f"--log-facility={logs}/dnsmasq-{ns}.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run("tap", "virtio-legacy", "virtio-net",
            net_args=("--netns", ns, "--netdev", "tap,ifname=vtap0,script=no,downscript=no"),
            server="192.168.77.1")
        status = dnsmasq.poll()
        check(status is None, "tap: dnsmasq served to the end" + ("" if status is None else f" (exit {status})"))
    finally:
        if dnsmasq:
            dnsmasq.terminate()
            try:
                dnsmasq.wait(10)
            except subprocess.TimeoutExpired:
                dnsmasq.kill()
        sh("ip", "netns", "del", ns)


run("legacy", "virtio-legacy", "virtio-net")
run("legacy-virtio-disk", "virtio-legacy", "virtio-net", disk="virtio")
run("modern", "virtio-modern", "SNP")
run("vmxnet3", "vmxnet3", "vmxnet3", firmware_snp=False)
run_on_tap()

print(("efi_net_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures
      else "efi_net_test: PASS")
sys.exit(1 if failures else 0)
PY
