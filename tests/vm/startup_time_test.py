#!/usr/bin/env python3
"""Start-up time on a machine without an RNG device.

Without an RNG protocol the random bit generator's entropy comes from
timer-tick noise, about 10 ms a sample; start-up must not wait for it.
Boots the image (one without a built-in image) with --no-rng and measures,
on the host's clock, the time from the start-up line to the first prompt
that waits for the user (the Ctrl-B prompt); then takes the shell with
Ctrl-B and leaves with `exit`.

Usage: startup_time_test.py IMAGE LOG LIMIT_SECONDS [-- run-vm.sh args]
Exit status: 0 pass, 1 fail, 2 usage error.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_session import SerialSession, SessionError  # noqa: E402

BANNER = "Vesk initialising devices..."
CTRL_B_PROMPT = "Press Ctrl-B for the Vesk command line..."
PROMPT = "Vesk> "


def main(argv):
    run_vm_args = []
    if "--" in argv:
        k = argv.index("--")
        argv, run_vm_args = argv[:k], argv[k + 1:]
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    image, log, limit = argv[0], argv[1], float(argv[2])
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)

    vm = SerialSession(image, log=log, timeout=150, run_vm_args=["--no-rng"] + run_vm_args)
    vm.start()
    try:
        vm.expect(BANNER, timeout=120)
        banner_at = time.monotonic()
        vm.expect(CTRL_B_PROMPT, timeout=60)
        elapsed = time.monotonic() - banner_at
        print(f"startup_time: start-up line to prompt {elapsed:.3f} s (limit {limit} s)")
        vm.send("\x02")
        vm.expect(PROMPT, timeout=60)
        vm.sendline("exit")
        vm.wait_exit(60)
    except SessionError as e:
        print(f"startup_time: {e}\n--- output tail ---\n{vm.tail()}", file=sys.stderr)
        return 1
    finally:
        vm.close()
    if elapsed >= limit:
        print(f"startup_time: the prompt came {elapsed:.3f} s after the banner", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
