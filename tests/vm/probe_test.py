#!/usr/bin/env python3
"""A downloaded EFI program sees the services of a started image.

The build without a built-in image takes a lease from the emulator's DHCP
server and chains tftp://10.0.2.2/probe.efi with the arguments "a b". The
probe (tests/vm/probe) reports: its load options "probe.efi a b", that its
device handle is the one with the PXE Base Code, the file system's listing
and its own file read back with the served size and digest, the PXE Base
Code's DHCP ACK, a read request sent with UdpWrite to the emulator's TFTP
server and the DATA block 1 taken with UdpRead, a download through the
download protocol and an Mtftp read whose SHA-256 equal the host's.

Usage: probe_test.py EFI_DIR LOG
Exit status: 0 pass, 1 fail, 2 usage error.
"""
import hashlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serial_session import SerialSession, SessionError  # noqa: E402

PROMPT = "Vesk> "
CTRL_B = "\x02"


def run(vm, probe_bytes, served):
    probe_sha = hashlib.sha256(probe_bytes).hexdigest()
    served_sha = hashlib.sha256(served).hexdigest()
    vm.expect("Press Ctrl-B for the Vesk command line...", 120)
    vm.send(CTRL_B)
    vm.expect(PROMPT, 60)
    vm.sendline("dhcp")
    vm.expect(" ok\n", 60)
    vm.expect(PROMPT, 30)
    vm.sendline("chain tftp://10.0.2.2/probe.efi a b")
    vm.expect('probe: LoadOptions "probe.efi a b" size 28', 120)
    vm.expect("probe: device handle is the provider's", 30)
    vm.expect(f"probe: file probe.efi {len(probe_bytes)}", 30)
    vm.expect("probe: file path probe.efi", 30)
    vm.expect(f"probe: read back probe.efi {len(probe_bytes)} sha256 {probe_sha}", 30)
    vm.expect("probe: DHCP ACK received for 10.0.2.15", 30)
    vm.expect("probe: Mtftp status 0000000000000000", 60)
    vm.expect("probe: UdpWrite status 0000000000000000 from port ", 30)
    vm.expect("probe: UdpRead status 0000000000000000 opcode 3 block 1 from 10.0.2.2", 60)
    vm.expect(f"probe: download status 0000000000000000 in order {len(served)} sha256 {served_sha}", 120)
    vm.expect(f"probe: Mtftp served.bin sha256 {served_sha}", 120)
    vm.expect("probe: done", 30)
    vm.expect(PROMPT, 60)
    vm.sendline("exit")
    vm.expect("vm: image returned", 60)
    vm.wait_exit(60)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    efi_dir, log = argv
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
    with tempfile.TemporaryDirectory() as tftp:
        shutil.copy(os.path.join(efi_dir, "probe.efi"), os.path.join(tftp, "probe.efi"))
        with open(os.path.join(tftp, "probe.efi"), "rb") as f:
            probe_bytes = f.read()
        # Several TFTP blocks, the last one short.
        served = bytes((i * 7 + (i >> 9)) & 0xff for i in range(150_000))
        with open(os.path.join(tftp, "served.bin"), "wb") as f:
            f.write(served)
        vm = SerialSession(os.path.join(efi_dir, "vesk-nobuiltin.efi"), log=log, timeout=280,
                           run_vm_args=["--launcher", os.path.join(efi_dir, "vm_launcher.efi"),
                                        "--nic", "virtio-net-pci,disable-modern=on",
                                        "--tftp", tftp])
        vm.start()
        try:
            run(vm, probe_bytes, served)
        except SessionError as e:
            print(f"probe_test: FAIL: {e}", file=sys.stderr)
            print("---- last output ----", file=sys.stderr)
            print(vm.tail(), file=sys.stderr)
            return 1
        finally:
            vm.close()
    print("probe_test: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
