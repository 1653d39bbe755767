#!/usr/bin/env python3
"""Booting Linux: Debian's kernel and a busybox initrd, both over HTTP.

The build without a built-in image takes a lease, then at the shell:

    kernel http://10.0.2.100/vmlinuz initrd=initrd.img console=ttyS0
    initrd http://10.0.2.100/initrd.img
    boot

The kernel's EFI stub reads initrd.img through the file system over our
images, leaves boot services (our exit-boot-services path) and prints its
command line; the initrd's /init prints a marker and powers the machine
off. The kernel comes from fetch-kernel.sh (cached under the build tree);
the initrd is a newc cpio made here from Debian's static busybox.

Usage: linux_boot_test.py EFI_DIR KERNEL_CACHE LOG
Exit status: 0 pass, 1 fail, 2 usage error, 77 skipped (no kernel to be had).
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import expect_fetched  # noqa: E402
from serial_session import SerialSession, SessionError  # noqa: E402
from demo_test import start_server, stop_server  # noqa: E402
from make_initrd import MARKER, make_initrd  # noqa: E402

PROMPT = "Vesk> "
CTRL_B = "\x02"
SKIPPED = 77


def run(vm):
    vm.expect("Press Ctrl-B for the Vesk command line...", 120)
    vm.send(CTRL_B)
    vm.expect(PROMPT, 60)
    vm.sendline("dhcp")
    vm.expect(" ok\n", 60)
    vm.expect(PROMPT, 30)
    vm.sendline("kernel http://10.0.2.100/vmlinuz initrd=initrd.img console=ttyS0")
    expect_fetched(vm, "http://10.0.2.100/vmlinuz", 180)
    vm.expect(PROMPT, 30)
    vm.sendline("initrd http://10.0.2.100/initrd.img")
    expect_fetched(vm, "http://10.0.2.100/initrd.img", 120)
    vm.expect(PROMPT, 30)
    vm.sendline("boot")
    # The stub reads the initrd through the file system over our images.
    vm.expect("EFI stub: Loaded initrd from command line option", 180)
    vm.expect("Linux version ", 180)
    vm.expect("Command line: vmlinuz initrd=initrd.img console=ttyS0", 60)
    vm.expect("initrd: /init runs with vmlinuz initrd=initrd.img console=ttyS0", 240)
    vm.expect(MARKER, 30)
    vm.wait_exit(120)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    efi_dir, cache, log = argv
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
    if subprocess.call([os.path.join(HERE, "fetch-kernel.sh"), cache]) != 0:
        print("linux_boot_test: skipped: no kernel package to be had")
        return SKIPPED
    if not os.path.exists("/bin/busybox"):
        print("linux_boot_test: skipped: no static busybox")
        return SKIPPED
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "http")
        os.makedirs(root)
        shutil.copy(os.path.join(cache, "vmlinuz"), os.path.join(root, "vmlinuz"))
        make_initrd(os.path.join(root, "initrd.img"))
        server, port = start_server(work, root)
        vm = SerialSession(os.path.join(efi_dir, "vesk-nobuiltin.efi"), log=log, timeout=600,
                           run_vm_args=["--launcher", os.path.join(efi_dir, "vm_launcher.efi"),
                                        "--nic", "virtio-net-pci,disable-modern=on",
                                        "--http-port", str(port)])
        vm.start()
        try:
            run(vm)
        except SessionError as e:
            print(f"linux_boot_test: FAIL: {e}", file=sys.stderr)
            print("---- last output ----", file=sys.stderr)
            print(vm.tail(), file=sys.stderr)
            return 1
        finally:
            vm.close()
            died = stop_server(server)
        if died:
            print(f"linux_boot_test: FAIL: {died}", file=sys.stderr)
            return 1
    print("linux_boot_test: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
