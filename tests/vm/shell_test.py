#!/usr/bin/env python3
"""The shell on the emulated machine's serial console.

Presses Ctrl-B at the start-up prompt, types `echo hi` at the "Vesk> " prompt, recalls the line with the up arrow
and runs it again, then leaves with `exit`; the serial log must show the
typed line, its output, the recalled line and its output again.

Usage: shell_test.py IMAGE LOG [-- run-vm.sh args]
Exit status: 0 pass, 1 fail, 2 usage error.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_session import SerialSession, SessionError  # noqa: E402

PROMPT = "Vesk> "
UP = "\x1b[A"
CTRL_B_PROMPT = "Press Ctrl-B for the Vesk command line..."
CTRL_B = "\x02"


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

    vm = SerialSession(image, log=log, timeout=150, run_vm_args=run_vm_args)
    vm.start()
    try:
        # The build without a built-in image offers the shell on Ctrl-B.
        vm.expect(CTRL_B_PROMPT, timeout=120)
        vm.send(CTRL_B)
        vm.expect(PROMPT, timeout=60)
        vm.sendline("echo hi")
        # The typed characters come back as the line editor draws them.
        vm.expect("echo hi\nhi\n" + PROMPT, timeout=30)
        # One write, so that the firmware's terminal sees the whole
        # sequence at once and hands it on as the up key.
        vm.send(UP)
        vm.expect("echo hi", timeout=30)
        vm.send("\r")
        vm.expect("\nhi\n" + PROMPT, timeout=30)
        vm.sendline("exit")
        vm.expect("vm: image returned", timeout=60)
        vm.wait_exit(60)
        shown = vm.output
        if shown.count("echo hi") < 2 or shown.count("\nhi\n") < 2:
            raise SessionError("the log does not show the line twice with its output")
    except SessionError as e:
        print(f"shell_test: FAIL: {e}", file=sys.stderr)
        print("---- last output ----", file=sys.stderr)
        print(vm.tail(), file=sys.stderr)
        print("---------------------", file=sys.stderr)
        return 1
    finally:
        vm.close()
    print("shell_test: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
