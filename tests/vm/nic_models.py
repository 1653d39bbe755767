"""One boot per adapter model in the emulated machine, all in parallel:
each model with its ROM left out and user networking (restrict=on), a
file of several MiB served by QEMU's TFTP server and by a loopback web
server (guestfwd); at the shell, exactly one network device run by our
driver with the MAC given to QEMU, `dhcp`, the file fetched both ways and
hashed in guest memory, no error counted, and a well-formed pcap.

The test scripts name the models: (QEMU model, our driver's id name, MAC).
"""
import os
import re
import subprocess
import tempfile
import time

from demo_test import start_server, stop_server
from harness import Checks, as_shown, tshark_count
from serial_session import SerialSession, SessionError

PROMPT = "Vesk> "
BIG = "big.bin"
BIG_SIZE = 6 * 1024 * 1024 + 1234   # several MiB, not a whole number of blocks
checks = Checks()
check = checks.check


def command(vm, line, timeout=30):
    """Types a command line; the output up to the next prompt, as shown."""
    vm.sendline(line)
    vm.expect(line + "\n", 30)
    return as_shown(vm.expect(PROMPT, timeout))


def fetch_and_hash(model, vm, label, uri, served):
    out = command(vm, f"imgfetch -n {label} {uri}", 90)
    # The monitor adds a dot for every second the fetch runs before its
    # length is known, so a slow start shows more than three.
    check(re.search(re.escape(uri) + r"\.{3,} ok", out) is not None,
          f"{model}: imgfetch {uri} ({out.strip()!r})")
    out = command(vm, f"vmtest-sha256 {label}")
    m = re.search(r"vmtest-sha256: %s ([0-9a-f]{64}) (\d+)" % label, out)
    check(m is not None and m.group(1) == served and int(m.group(2)) == BIG_SIZE,
          f"{model}: the {label} image is the served file, SHA-256 and length "
          f"({m.group(1) + ' ' + m.group(2) if m else out.strip()!r})")


def run(build, logs, prefix, extra_checks, served_dir, port, served, model, name, MAC):
    pcap = f"{logs}/{prefix}-{model}.pcap"
    started = time.monotonic()
    vm = SerialSession(f"{build}/vesk_net_test.efi", log=f"{logs}/{prefix}-{model}.log", timeout=240,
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
        with checks.lock:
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
    if extra_checks:
        extra_checks(model, report, check)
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
    # A peer's retransmission of data it had sent before reads, in TCP
    # reassembly, as "new fragment overlaps old data": no malformed frame.
    # So reassembled, a frame tshark finds to be a retransmission is left
    # to the second check, which reads every frame of ours on its own (the
    # web body left out; the server's segments carry the random file, whose
    # bytes the heuristic dissectors can take for a message of theirs).
    retransmitted = "tcp.analysis.retransmission || tcp.analysis.fast_retransmission"
    malformed = tshark_count(pcap, f"_ws.malformed && !({retransmitted})")
    check(malformed == 0, f"{model}: nothing malformed in the pcap, reassembled ({malformed})")
    malformed = tshark_count(pcap, f"_ws.malformed && eth.src == {MAC}", ["-o", "tcp.desegment_tcp_streams:FALSE",
                                                     "--disable-protocol", "http"])
    check(malformed == 0, f"{model}: no malformed frame in the pcap, frame by frame ({malformed})")
    print(f"info: {model}: {tshark_count(pcap, retransmitted)} TCP retransmission(s) in the pcap", flush=True)
    bad = tshark_count(pcap, 'ip.checksum.status == "Bad" || udp.checksum.status == "Bad" '
                             '|| tcp.checksum.status == "Bad"')
    check(bad == 0, f"{model}: no bad IP, UDP or TCP checksum in the pcap ({bad})")
    transfer = tshark_count(pcap, "tftp.opcode == 3 || (tcp.srcport == 80 && tcp.len > 0)")
    check(transfer > 2 * BIG_SIZE // 1500, f"{model}: the pcap holds both transfers ({transfer} data frames)")


def main(build, logs, models, prefix, extra_checks=None):
    """Runs every model; `extra_checks(model, report, check)` adds the
    checks one test build's start-up report allows. Returns the failures."""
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
            checks.run_parallel([(model, run, (build, logs, prefix, extra_checks, served_dir, port, served,
                                               model, name, mac)) for model, name, mac in models], 360)
        finally:
            died = stop_server(server)
        check(died is None, died or "the web server served to the end")
    return checks.failures
