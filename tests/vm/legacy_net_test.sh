#!/usr/bin/env bash
# The legacy NIC wrapper in the emulated machine: the NE2000 drivers on
# QEMU's ne2k_pci (PCI, run as "rtl8029") and ne2k_isa (ISA at 0x300, run
# as "ne"), booted in parallel with user networking (restrict=on) and no
# adapter ROM, then both adapters in one machine.
#
# Boots the network test image of tests/vm/efi_net and checks: the
# wrapper's warning line with QEMU's MAC; exactly one network device under
# the adapter's name and bus device; QEMU's DHCP server answers; from the
# shell, `dhcp`, a TFTP fetch of 1 MiB and an HTTP fetch of 1 MiB (full-size
# frames that wrap the receive ring), each image the right size and the
# file's SHA-256 in guest memory ("vmtest-sha256"); tshark
# finds nothing malformed, no frame of ours below the 60-byte minimum, and
# the HTTP body on the wire has the file's SHA-256. With both adapters,
# the PCI one is taken, the ISA glue finds the wrapper busy, and the boot
# goes on. QEMU's tulip (a 21143, run as "ds21142") goes through the same
# checks, and with ne2k_pci beside it one of the two is taken, the other
# finds the wrapper busy, and the boot goes on. On a machine with no
# legacy card (virtio-net only) start-up runs every ISA driver's probes,
# the EtherLink III ID-port search and the ISAPnP scan: the test prints
# what those roots' probes took (the image times each root) and fails only
# past a generous bound, or when start-up does not reach the prompt; the
# ne2k_isa run shows that the other ISA drivers' probes of 0x300 (cs89x0
# and eepro before "ne", SMC9000 after it) leave that card working.
# LEGACY_NET_ONLY=tulip,... runs only the named runs.
#
# Usage: legacy_net_test.sh [BUILD_DIR [LOG_DIR]]
# Exit status: 0 pass, 1 fail.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
build="${1:-$ROOT/build/vm-legacy-net}"
logs="${2:-$build/logs}"
mkdir -p "$logs"

cmake -S "$HERE/efi_net" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/efi-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" >/dev/null

PYTHONPATH="$HERE${PYTHONPATH:+:$PYTHONPATH}" exec python3 - "$build" "$logs" <<'PY'
import functools
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Background, Checks, tshark_count as count_frames
from serial_session import SerialSession, SessionError

build, logs = sys.argv[1], sys.argv[2]
MAC = "52:54:00:12:34:56"
checks = Checks()
check = checks.check
lock = checks.lock

work = tempfile.mkdtemp(prefix="legacy-net-")
served = os.path.join(work, "served")
os.makedirs(served)
payload = os.urandom(1 << 20)
for name in ("big", "big-http"):
    with open(os.path.join(served, name), "wb") as f:
        f.write(payload)
digest = hashlib.sha256(payload).hexdigest()


class quiet_handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                         functools.partial(quiet_handler, directory=served))
web = Background(checks, "the web server", server.serve_forever, server.shutdown)
http_port = server.server_address[1]


def tshark_count(pcap, display_filter):
    # Frame by frame: the ring of an NE2000 overflows under a burst, the
    # server retransmits, and stream reassembly would flag the overlaps.
    # The web body is left out: read frame by frame, random bytes at the
    # start of a segment can look like a malformed message head.
    return count_frames(pcap, display_filter, ["-o", "tcp.desegment_tcp_streams:FALSE",
                                               "--disable-protocol", "http"])


def http_body_digest(pcap, label):
    out_dir = os.path.join(work, "objects-" + label)
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run(["tshark", "-r", pcap, "--export-objects", f"http,{out_dir}"],
                   capture_output=True, timeout=120, check=True)
    for name in os.listdir(out_dir):
        with open(os.path.join(out_dir, name), "rb") as f:
            body = f.read()
        if len(body) == len(payload):
            return hashlib.sha256(body).hexdigest()
    return None


def boot(label, nic, extra=()):
    pcap = f"{logs}/legacy-{label}.pcap"
    vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/legacy-{label}.log", timeout=300,
                       run_vm_args=["--launcher", f"{build}/platform_probe.efi", "--tftp", served,
                                    "--http-port", str(http_port), "--nic", nic, "--mac", MAC,
                                    "--pcap", pcap, "--timeout", "280", "--", *extra])
    return vm, pcap


def shell(vm, line, timeout):
    vm.sendline(line)
    return vm.expect("Vesk> ", timeout)


def run_single(nic, name, where):
    started = time.monotonic()
    vm, pcap = boot(nic, nic)
    vm.start()
    report = ""
    try:
        report = vm.expect("network device(s)", 200)
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect("Vesk> ", 60)
        stat = shell(vm, "ifstat", 30)
        check(f"net0: {MAC} using {name} on {where}" in stat, f"{nic}: ifstat names {name} on {where}")
        check(" ok" in shell(vm, "dhcp", 90), f"{nic}: dhcp")
        fetched = re.compile(r"\.\.\..* ok\s*$", re.S)
        check(fetched.search(shell(vm, "imgfetch tftp://10.0.2.2/big", 180)[:-len("Vesk> ")]) is not None,
              f"{nic}: TFTP fetch")
        check(fetched.search(shell(vm, "imgfetch http://10.0.2.100/big-http", 180)[:-len("Vesk> ")]) is not None,
              f"{nic}: HTTP fetch")
        sums = re.findall(r"vmtest-sha256: \S+ ([0-9a-f]{64}) (\d+)", shell(vm, "vmtest-sha256 big big-http", 60))
        check(len(sums) == 2 and all(d == digest and int(n) == len(payload) for d, n in sums),
              f"{nic}: the fetched image has the file's SHA-256 in guest memory ({sums})")
        images = shell(vm, "imgstat", 30)
        check(images.count(": 1048576 bytes") == 2, f"{nic}: both images hold 1 MiB")
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
        check(vm.wait_exit(60) == 0, f"{nic}: machine powered off")
    except SessionError as e:
        check(False, f"{nic}: {e}")
        with lock:
            print(vm.tail(3000))
        report = vm.output
    finally:
        vm.close()
    check(time.monotonic() - started < 240, f"{nic}: done within four minutes")
    legacy_probe_seconds(nic, report)
    check(f"WARNING: Using legacy NIC wrapper on {MAC}" in report, f"{nic}: the wrapper's warning line")
    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(devices == [("net0", MAC, name, where)], f"{nic}: one net0 run as {name} on {where}: {devices}")
    check("vmtest: net0 offer received" in report, f"{nic}: QEMU's DHCP server answered")
    check(tshark_count(pcap, "_ws.malformed") == 0, f"{nic}: nothing malformed in the pcap")
    check(tshark_count(pcap, f"eth.src == {MAC} && frame.len < 60") == 0, f"{nic}: no frame of ours below 60 bytes")
    check(tshark_count(pcap, f"eth.src == {MAC} && frame.len == 60") >= 1, f"{nic}: short frames padded to 60")
    check(tshark_count(pcap, f"eth.dst == {MAC} && frame.len == 1514") >= 100,
          f"{nic}: full-size frames received")
    check(http_body_digest(pcap, nic) == digest, f"{nic}: the HTTP body has the file's SHA-256")


LEGACY_ROOTS = ("3c509", "EISA", "ISA", "ISAPnP", "MCA")
# Far above the half second the legacy probes are meant to stay under:
# only a probe that hangs or waits for a card that is not there fails.
LEGACY_PROBE_BOUND_S = 3.0


def legacy_probe_seconds(label, report):
    roots = dict((name, int(us)) for name, us in re.findall(r"vmtest: root (\S+) probe (\d+) us", report))
    check(all(r in roots for r in LEGACY_ROOTS), f"{label}: every legacy root was timed ({sorted(roots)})")
    total = sum(roots.get(r, 0) for r in LEGACY_ROOTS) / 1e6
    parts = ", ".join(f"{r} {roots.get(r, 0) / 1e6:.3f}" for r in LEGACY_ROOTS)
    with lock:
        print(f"legacy_net_test: {label}: the legacy roots' probes took {total:.3f} s ({parts})")
    return total


def run_no_legacy(label, nic):
    vm, _ = boot(label, nic)
    vm.start()
    report = ""
    try:
        report = vm.expect("network device(s)", 200)
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect("Vesk> ", 60)
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
    except SessionError as e:
        check(False, f"{label}: start-up reaches the prompt: {e}")
        report = vm.output
    finally:
        vm.close()
    total = legacy_probe_seconds(label, report)
    check(total < LEGACY_PROBE_BOUND_S, f"{label}: the legacy probes end ({total:.3f} s, bound {LEGACY_PROBE_BOUND_S} s)")
    check("WARNING: Using legacy NIC wrapper" not in report, f"{label}: no legacy driver attached anything")
    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(len(devices) == 1, f"{label}: the one virtio-net device: {devices}")


def run_both(label, nic, other, names):
    # No adapter ROM on a PCI adapter; ISA adapters have none to leave out.
    rom = "" if other.endswith("_isa") else ",romfile="
    vm, _ = boot(label, nic, ["-netdev", "user,id=n1,restrict=on",
                              "-device", f"{other},netdev=n1,mac=52:54:00:12:34:57{rom}"])
    vm.start()
    report = ""
    try:
        report = vm.expect("network device(s)", 200)
        vm.expect("Press Ctrl-B for the Vesk command line...", 60)
        vm.send("\x02")
        vm.expect("Vesk> ", 60)
        check(" ok" in shell(vm, "dhcp", 90), f"{label}: dhcp on the attached adapter")
        vm.sendline("exit")
        vm.expect("probe: image returned", 60)
    except SessionError as e:
        check(False, f"{label}: {e}")
        report = vm.output
    finally:
        vm.close()
    devices = re.findall(r"vmtest: (net\d+) (\S+) driver (\S+) on (\S+)", report)
    check(len(devices) == 1 and devices[0][0] == "net0" and devices[0][2] in names,
          f"{label}: one device, run by one of {names}: {devices}")
    check(report.count("WARNING: Using legacy NIC wrapper") == 1, f"{label}: one warning line")


runs = [("no-legacy", run_no_legacy, ("no-legacy", "virtio-net-pci")),
        ("ne2k_pci", run_single, ("ne2k_pci", "rtl8029", "PCI00:02.0")),
        ("ne2k_isa", run_single, ("ne2k_isa", "ne", "ISA0300")),
        ("tulip", run_single, ("tulip", "ds21142", "PCI00:02.0")),
        ("both", run_both, ("both", "ne2k_pci", "ne2k_isa", ("rtl8029",))),
        ("ne2k-tulip", run_both, ("ne2k-tulip", "ne2k_pci", "tulip", ("rtl8029", "ds21142")))]
if os.environ.get("LEGACY_NET_ONLY"):
    wanted = os.environ["LEGACY_NET_ONLY"].split(",")
    runs = [r for r in runs if r[0] in wanted]
checks.run_parallel(runs, 360)
web.stop()
shutil.rmtree(work, ignore_errors=True)
sys.exit(checks.verdict("legacy_net_test"))
PY
