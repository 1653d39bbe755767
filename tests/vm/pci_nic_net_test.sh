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

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from serial_session import SerialSession, SessionError
from demo_test import start_server

build, logs = sys.argv[1], sys.argv[2]
MODELS = [("i82557b", "eepro100", "52:54:00:a2:00:01"), ("i82559er", "82559er", "52:54:00:a2:00:02"),
          ("i82801", "82562em", "52:54:00:a2:00:03"), ("pcnet", "pcnet32", "52:54:00:a2:00:04"),
          ("rtl8139", "rtl8139", "52:54:00:a2:00:05")]
PROMPT = "Vesk> "
BIG = "big.bin"
BIG_SIZE = 6 * 1024 * 1024 + 1234   # several MiB, not a whole number of blocks
failures = []
lock = threading.Lock()


def check(ok, what):
    with lock:
        print(("ok:   " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            failures.append(what)


def tshark_count(pcap, display_filter):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE",
                          "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                          "-Y", display_filter],
                         capture_output=True, text=True, timeout=60)
    return len([line for line in out.stdout.splitlines() if line.strip()])


def as_shown(text):
    """The text as a terminal leaves it: each backspace takes back one
    character (a download's progress figure is written and rubbed out)."""
    shown = []
    for c in text:
        if c != "\b":
            shown.append(c)
        elif shown and shown[-1] != "\n":
            shown.pop()
    return "".join(shown)


def command(vm, line, timeout=30):
    """Types a command line; the output up to the next prompt, as shown."""
    vm.sendline(line)
    vm.expect(line + "\n", 30)
    return as_shown(vm.expect(PROMPT, timeout))


def fetch_and_hash(model, vm, label, uri, served):
    out = command(vm, f"imgfetch -n {label} {uri}", 90)
    check(f"{uri}... ok" in out, f"{model}: imgfetch {uri} ({out.strip()!r})")
    out = command(vm, f"vmtest-sha256 {label}")
    m = re.search(r"vmtest-sha256: %s ([0-9a-f]{64}) (\d+)" % label, out)
    check(m is not None and m.group(1) == served and int(m.group(2)) == BIG_SIZE,
          f"{model}: the {label} image is the served file, SHA-256 and length "
          f"({m.group(1) + ' ' + m.group(2) if m else out.strip()!r})")


def run(model, name, MAC, port, served):
    pcap = f"{logs}/pcinic-{model}.pcap"
    started = time.monotonic()
    vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/pcinic-{model}.log", timeout=240,
                       run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--tftp", served_dir,
                                    "--http-port", str(port),
                                    "--nic", model, "--mac", MAC, "--pcap", pcap])
    vm.start()
    report = ""
    try:
        report = vm.expect("network device(s)", 200)
        # The test build has no built-in image: Ctrl-B gives the shell.
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect(PROMPT, 60)
        out = command(vm, "ifstat")
        listed = re.findall(r"^(net\d+): (\S+) using (\S+) on (\S+) \(", out, re.M)
        check(len(listed) == 1 and listed[0][:3] == ("net0", MAC, name)
              and listed[0][3].startswith("PCI"),
              f"{model}: ifstat lists one device, net0 {MAC} using {name} on its PCI device ({listed})")
        out = command(vm, "dhcp", 60)
        check(re.search(r"Configuring \(net0 %s\)\.\.\.+ ok" % MAC, out) is not None,
              f"{model}: dhcp configures net0 ({out.strip()!r})")
        out = command(vm, "echo ${net0.dhcp/ip}")
        check("10.0.2.15" in out, f"{model}: DHCP gave 10.0.2.15 ({out.strip()!r})")
        fetch_and_hash(model, vm, "bytftp", f"tftp://10.0.2.2/{BIG}", served)
        fetch_and_hash(model, vm, "byhttp", f"http://10.0.2.100/{BIG}", served)
        out = command(vm, "ifstat")
        counts = re.search(r"TX:(\d+) TXE:(\d+) RX:(\d+) RXE:(\d+)", out)
        check(counts is not None and counts.group(2) == "0" and counts.group(4) == "0"
              and int(counts.group(1)) > 0 and int(counts.group(3)) > 2 * BIG_SIZE // 1500,
              f"{model}: after the fetches, no errors counted ({counts.group(0) if counts else out.strip()!r})")
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
        rc = vm.wait_exit(60)
        check(rc == 0, f"{model}: machine powered off (status {rc})")
    except SessionError as e:
        check(False, f"{model}: {e}")
        with lock:
            print(vm.tail(3000))
        report = report or vm.output
    finally:
        vm.close()
    check(time.monotonic() - started < 120, f"{model}: done within two minutes")

    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(len(devices) == 1 and "vmtest: 1 network device(s)" in report,
          f"{model}: exactly one network device: {devices}")
    if devices:
        dev, mac, drv, where = devices[0]
        check(dev == "net0" and mac == MAC, f"{model}: net0 with the MAC given to QEMU ({dev} {mac})")
        check(drv == name and where.startswith("PCI"), f"{model}: run as {name} on its PCI device ({drv} on {where})")
    if model == "rtl8139":
        m = re.search(r"vmtest: net0 realtek c\+ command 0x([0-9a-f]{4}) receive size 0x([0-9a-f]{4})", report)
        check(m is not None and int(m.group(1), 16) & 0x1b == 0x1b and int(m.group(2), 16) != 0x5f6,
              f"{model}: the model keeps the C+ command bits and has no gigabit receive size: "
              f"run as C+ ({m.group(0) if m else 'no report'})")
    if model == "pcnet":
        m = re.search(r"vmtest: net0 pcnet chip id 0x([0-9a-f]{8})", report)
        check(m is not None and int(m.group(1), 16) & 0xfff == 3 and (int(m.group(1), 16) >> 12) & 0xffff == 0x2621,
              f"{model}: version 0x2621 (full duplex, no MII) ({m.group(0) if m else 'no report'})")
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
    bad = tshark_count(pcap, 'ip.checksum.status == "Bad" || udp.checksum.status == "Bad" '
                             '|| tcp.checksum.status == "Bad"')
    check(bad == 0, f"{model}: no bad IP, UDP or TCP checksum in the pcap ({bad})")
    transfer = tshark_count(pcap, "tftp.opcode == 3 || (tcp.srcport == 80 && tcp.len > 0)")
    check(transfer > 2 * BIG_SIZE // 1500, f"{model}: the pcap holds both transfers ({transfer} data frames)")


with tempfile.TemporaryDirectory() as work:
    served_dir = os.path.join(work, "served")
    os.mkdir(served_dir)
    with open(os.path.join(served_dir, BIG), "wb") as f:
        f.write(os.urandom(BIG_SIZE))
    served = subprocess.run(["sha256sum", os.path.join(served_dir, BIG)], capture_output=True,
                            text=True, check=True).stdout.split()[0]
    print(f"served: {BIG}, {BIG_SIZE} bytes, SHA-256 {served}", flush=True)
    server, port = start_server(work, served_dir)
    try:
        threads = [threading.Thread(target=run, args=(*m, port, served)) for m in MODELS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        server.kill()
        server.wait()
print(("pci_nic_net_test: FAIL (%d): " % len(failures) + "; ".join(failures)) if failures
      else "pci_nic_net_test: PASS")
sys.exit(1 if failures else 0)
PY
