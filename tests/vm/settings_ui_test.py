#!/usr/bin/env python3
"""The settings, menu and system commands on the emulated machine.

Over the serial console: set, show, clear, inc and read; a menu counting
down on its red row and choosing its default, then a menu stopped by a key
and chosen with Down and Enter; the settings editor; the login form, whose
password is shown only as a mask and never crosses the serial line; cpuid
on a processor with a feature turned off; and reboot, which ends QEMU by
itself under -no-reboot.

Usage: settings_ui_test.py IMAGE LOG [-- run-vm.sh args]
Exit status: 0 pass, 1 fail, 2 usage error.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_session import SerialSession, SessionError  # noqa: E402
from pyte_screen import render  # noqa: E402

PROMPT = "Vesk> "
DOWN = "\x1b[B"
PASSWORD = "s3cr3t-pw-7"
# Turned off with a -cpu property: SSE3 is bit 0 of leaf 1's ECX.
CPU = ["-cpu", "max,pni=off"]


def raw(vm) -> bytes:
    with vm._cond:
        return bytes(vm._raw)


def wait_screen(vm, since, test, timeout=30.0):
    """Renders what came after `since` until `test(screen)` holds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        screen = render(raw(vm)[since:])
        if test(screen):
            return screen
        time.sleep(0.1)
    raise SessionError("the screen never showed what was waited for:\n" + render(raw(vm)[since:]).text())


def run(vm, line, expect):
    vm.sendline(line)
    vm.expect(expect, timeout=30)
    vm.expect(PROMPT, timeout=30)


def keys(vm, *sequence):
    # One write per key, so that the firmware's terminal sees each
    # sequence whole.
    for key in sequence:
        vm.send(key)
        time.sleep(0.15)


def main(argv):
    run_vm_args = []
    if "--" in argv:
        k = argv.index("--")
        argv, run_vm_args = argv[:k], argv[k + 1:]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    image, log = argv
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)

    vm = SerialSession(image, log=log, timeout=240, run_vm_args=run_vm_args + ["--"] + CPU)
    vm.start()
    try:
        # The build without a built-in image offers the shell on Ctrl-B.
        vm.expect("Press Ctrl-B for the Vesk command line...", timeout=120)
        vm.send("\x02")
        vm.expect(PROMPT, timeout=60)
        run(vm, "set hostname vm-host ; show hostname", "hostname:string = vm-host\n")
        run(vm, "inc n ; inc n ; show n", "n:int32 = 2\n")
        run(vm, "clear hostname ; show hostname", 'Could not find "hostname"')
        vm.sendline("set greeting hello ; read greeting")
        vm.expect("hello", timeout=30)
        vm.send("-world\r")
        vm.expect(PROMPT, timeout=30)
        run(vm, "show greeting", "greeting:string = hello-world\n")

        # A countdown on the red row; with no key the default is stored.
        start = len(raw(vm))
        vm.sendline("menu Pick one ; item a Alpha ; item --default b Beta ; "
                    "choose --timeout 3000 pick && show pick")
        screen = wait_screen(vm, start, lambda s: "Beta" in "".join(s.row(r) for r in s.red_rows())
                             and "(" in "".join(s.row(r) for r in s.red_rows()))
        if screen.red_rows() != [4] or "Pick one" not in screen.row(1):
            raise SessionError("the countdown is not on the default's row:\n" + screen.text())
        vm.expect("pick:string = b\n", timeout=30)
        vm.expect(PROMPT, timeout=30)

        # A key stops it; Down and Enter pick the next item.
        start = len(raw(vm))
        vm.sendline("menu Pick ; item a Alpha ; item --default b Beta ; item c Gamma ; "
                    "choose --timeout 8000 pick && show pick")
        wait_screen(vm, start, lambda s: "Gamma" in s.text() and s.red_rows() == [4])
        keys(vm, DOWN)
        wait_screen(vm, start, lambda s: s.red_rows() == [5])
        keys(vm, "\r")
        vm.expect("pick:string = c\n", timeout=30)
        vm.expect(PROMPT, timeout=30)

        # The editor on a block of its own: "../" first, "hostname" is the
        # 21st setting.
        vm.sendline("set ed/hostname one")
        vm.expect(PROMPT, timeout=30)
        start = len(raw(vm))
        vm.sendline("config ed")
        wait_screen(vm, start, lambda s: "Vesk configuration settings - ed" in s.row(1))
        keys(vm, *([DOWN] * 21))
        wait_screen(vm, start, lambda s: any("hostname" in s.row(r) and "one" in s.row(r) for r in s.red_rows()))
        keys(vm, "\r", "\x15", "t", "w", "o", "\r", "\x18")
        vm.expect(PROMPT, timeout=30)
        run(vm, "show ed/hostname", "ed/hostname:string = two\n")

        # The login form; the password never crosses the line.
        start = len(raw(vm))
        vm.sendline("login")
        wait_screen(vm, start, lambda s: any("Password:" in row for row in s.rows()))
        keys(vm, "alice", "\r")
        keys(vm, *PASSWORD)
        keys(vm, "\r")
        vm.expect(PROMPT, timeout=30)
        run(vm, "show username", "username:string = alice\n")
        run(vm, "show password", "password:string = ***\n")

        run(vm, "cpuid --ext 29 && echo long-mode", "long-mode\n")
        # ENOENT is generic number 0x2d, the top byte of the code.
        run(vm, "cpuid --ecx 0 || echo no-sse3 ${errno}", "no-sse3 0x2d")
        vm.sendline("reboot")
        vm.wait_exit(60)
        if "vm: image returned" in vm.output:
            raise SessionError("the image returned instead of resetting the machine")
        if PASSWORD.encode() in raw(vm):
            raise SessionError("the password appeared on the serial line")
    except SessionError as e:
        print(f"settings_ui_test: FAIL: {e}", file=sys.stderr)
        print("---- last output ----", file=sys.stderr)
        print(vm.tail(), file=sys.stderr)
        print("---------------------", file=sys.stderr)
        return 1
    finally:
        vm.close()
    print("settings_ui_test: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
