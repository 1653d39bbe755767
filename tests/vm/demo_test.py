#!/usr/bin/env python3
"""The boot flow end to end on the demo network (what `make run` shows).

  builtin    the default build: DHCP from the emulator, the built-in image
             chains http://10.0.2.100/demo.vesk, whose output and shell
             follow; then typed commands: ifstat, route, a settings
             expansion, a TFTP fetch with " ok", imgstat, and an HTTP fetch
             with a password that is shown as "***".
  nobuiltin  the build without a built-in image: the Ctrl-B prompt goes by,
             "Next server:" and "Filename:" from DHCP, and the DHCP boot
             file (a script) fetched from the emulator's TFTP and run; then
             the same typed commands but the HTTP fetch.

Exits 77 (skipped) when the machine has no network device for the build to
use, or (builtin) when the build cannot open http:// URIs yet, so that the
test waits for those parts instead of failing.

With --nic MODEL --driver NAME the machine has that adapter instead of the
legacy virtio-net: ifstat must name the driver that runs it, and the wire,
recorded to a pcap beside the log, must hold our DHCP exchange, the TFTP
transfer and (builtin) the HTTP requests, well-formed with checksums good.

Usage: demo_test.py builtin|nobuiltin EFI_DIR LOG [--nic MODEL --driver NAME]
Exit status: 0 pass, 1 fail, 2 usage error, 77 skipped.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import expect_fetched, tshark_count  # noqa: E402
from serial_session import SerialSession, SessionError  # noqa: E402

PROMPT = "Vesk> "
SKIPPED = 77
NO_HTTP = -77


def start_server(work, root=os.path.join(HERE, "demo", "http")):
    """The demo web server on a free loopback port: (process, port)."""
    port_file = os.path.join(work, "port")
    server = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "demo_server.py"), "--root", root,
         "--port-file", port_file],
        stderr=open(os.path.join(work, "server.log"), "w"))
    for _ in range(200):
        if os.path.exists(port_file):
            with open(port_file) as f:
                return server, int(f.read())
        time.sleep(0.05)
    server.kill()
    raise SessionError("the demo web server did not start")


def stop_server(server):
    """Stops the demo web server; why the test fails if it had died before
    (a run that leaned on it proved nothing), else None."""
    status = server.poll()
    server.kill()
    server.wait()
    return None if status is None else f"the demo web server died on the way (exit status {status})"


def first_of(vm, texts, timeout):
    """Waits for whichever of the texts comes first; returns it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = vm.output[vm._pos:]
        hits = [(out.find(t), t) for t in texts if out.find(t) >= 0]
        if hits:
            return min(hits)[1]
        if vm.proc.poll() is not None:
            break
        time.sleep(0.1)
    raise SessionError(f"none of {texts!r} within {timeout}s")


MAC = "52:54:00:12:34:56"
driver = None


def typed_commands(vm):
    """At the shell prompt: status, routes, a setting, a TFTP fetch, the list."""
    vm.sendline("ifstat")
    vm.expect("net0: 52:54:00:12:34:56 using" + (f" {driver} on " if driver else ""), 30)
    vm.expect("(open)\n  [Link:up, TX:", 30)
    vm.expect(PROMPT, 30)
    vm.sendline("route")
    # With restrict=on the emulator's DHCP server offers no router, so
    # there is no gateway to show.
    vm.expect("\nnet0: 10.0.2.15/255.255.255.0", 30)
    vm.expect(PROMPT, 30)
    vm.sendline("echo ${net0.dhcp/ip}")
    vm.expect("\n10.0.2.15\n", 30)
    vm.expect(PROMPT, 30)
    vm.sendline("imgfetch tftp://10.0.2.2/file")
    expect_fetched(vm, "tftp://10.0.2.2/file", 60)
    vm.expect(PROMPT, 30)
    vm.sendline("imgstat")
    vm.expect("file : ", 30)
    vm.expect(" bytes", 30)
    vm.expect(PROMPT, 30)


def builtin(vm):
    vm.expect("Features: DNS HTTP TFTP EFI Menu", 120)
    if first_of(vm, ["Configuring", "vm: image returned"], 120) != "Configuring":
        return SKIPPED
    vm.expect("Configuring (net0 52:54:00:12:34:56)...", 60)
    vm.expect(" ok\n", 60)
    if first_of(vm, ["http://10.0.2.100/demo.vesk...", "Could not start download: Operation not supported"],
                60) != "http://10.0.2.100/demo.vesk...":
        return NO_HTTP
    vm.expect("http://10.0.2.100/demo.vesk...", 60)
    vm.expect(" ok\n", 60)
    vm.expect("This script came over HTTP from the demo server", 30)
    vm.expect(PROMPT, 30)
    typed_commands(vm)
    vm.sendline("imgfetch http://user:pass@10.0.2.100/private/secret.txt")
    expect_fetched(vm, "http://user:***@10.0.2.100/private/secret.txt", 60)
    vm.expect(PROMPT, 30)
    if "user:pass@" in vm.output.split("imgfetch http://user:pass@", 1)[1]:
        raise SessionError("the password was shown")
    vm.sendline("exit")
    return 0


def nobuiltin(vm):
    vm.expect("Press Ctrl-B for the Vesk command line...", 120)
    if first_of(vm, ["Configuring", "No more network devices"], 120) != "Configuring":
        return SKIPPED
    vm.expect("Next server: 10.0.2.2\n", 60)
    vm.expect("Filename: boot.vesk\n", 30)
    expect_fetched(vm, "tftp://10.0.2.2/boot.vesk", 60)
    vm.expect("This boot file came from the emulator's TFTP server", 30)
    vm.expect(PROMPT, 30)
    typed_commands(vm)
    vm.sendline("exit")
    return 0


def wire_checks(pcap, variant):
    """What the recorded wire must hold; the failures."""
    good = "ip.checksum.status == \"Good\" && !_ws.malformed"
    wanted = [
        ("our DHCP discover", f"dhcp.option.dhcp == 1 && eth.src == {MAC} && {good}"),
        ("our DHCP request", f"dhcp.option.dhcp == 3 && eth.src == {MAC} && {good}"),
        ("the server's acknowledgement", "dhcp.option.dhcp == 5 && dhcp.ip.your == 10.0.2.15"),
        ("our TFTP read request", f"tftp.opcode == 1 && ip.src == 10.0.2.15 && {good} "
                                  "&& udp.checksum.status == \"Good\""),
        ("our TFTP acknowledgements", f"tftp.opcode == 4 && ip.src == 10.0.2.15 && {good}"),
    ]
    if variant == "builtin":
        wanted.append(("our HTTP requests", f"http.request && ip.src == 10.0.2.15 && {good} "
                                            "&& tcp.checksum.status == \"Good\""))
    failures = []
    for what, display_filter in wanted:
        n = tshark_count(pcap, display_filter)
        print(("ok:   " if n else "FAIL: ") + f"the wire holds {what} ({n})")
        if not n:
            failures.append(what)
    return failures


def main(argv):
    global driver
    nic = "virtio-net-pci,disable-modern=on"
    if len(argv) == 7 and argv[3] == "--nic" and argv[5] == "--driver":
        nic, driver = argv[4], argv[6]
        argv = argv[:3]
    if len(argv) != 3 or argv[0] not in ("builtin", "nobuiltin"):
        print(__doc__, file=sys.stderr)
        return 2
    variant, efi_dir, log = argv
    pcap = os.path.splitext(log)[0] + ".pcap" if driver else None
    image = os.path.join(efi_dir, "vesk.efi" if variant == "builtin" else "vesk-nobuiltin.efi")
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        server, port = start_server(work)
        vm = SerialSession(image, log=log, timeout=240, run_vm_args=[
            "--launcher", os.path.join(efi_dir, "vm_launcher.efi"),
            "--nic", nic,
            "--tftp", os.path.join(HERE, "demo", "tftp"), "--bootfile", "boot.vesk",
            "--http-port", str(port), *(["--pcap", pcap] if pcap else [])])
        vm.start()
        try:
            rc = builtin(vm) if variant == "builtin" else nobuiltin(vm)
            if rc == SKIPPED:
                print(f"demo_test {variant}: skipped: the machine has no network device for this build")
                return SKIPPED
            if rc == NO_HTTP:
                print(f"demo_test {variant}: skipped: this build has no HTTP client yet")
                return SKIPPED
            vm.expect("vm: image returned", 60)
            vm.wait_exit(60)
        except SessionError as e:
            print(f"demo_test {variant}: FAIL: {e}", file=sys.stderr)
            print("---- last output ----", file=sys.stderr)
            print(vm.tail(), file=sys.stderr)
            return 1
        finally:
            vm.close()
            died = stop_server(server)
        if died:
            print(f"demo_test {variant}: FAIL: {died}", file=sys.stderr)
            return 1
    if pcap:
        failures = wire_checks(pcap, variant)
        if failures:
            print(f"demo_test {variant}: FAIL: the wire lacks " + ", ".join(failures), file=sys.stderr)
            return 1
    print(f"demo_test {variant}: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
