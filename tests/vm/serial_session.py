#!/usr/bin/env python3
"""Drive a VM's serial console: wait for text, type text, keep the log.

QEMU is started through run-vm.sh with the serial port on its stdin/stdout
(pipes). A reader thread appends everything to the log file as it arrives, so
the log survives a crash of the test. Matching is done on a cleaned-up view of
the output (terminal escape sequences and CRs removed), because the firmware's
terminal driver sprinkles cursor/attribute sequences into the stream.

Library use:
    with SerialSession("build/efi/vesk.efi", log="vm.log") as vm:
        vm.expect("vesk> ", timeout=60)
        vm.sendline("echo hi")
        vm.expect("hi\\n")
        vm.wait_exit(30)

Command line (steps run in the order given):
    serial_session.py --image IMG --log LOG --expect 'vesk> ' \\
        --sendline 'echo hi' --expect 'hi' [--wait-exit] [-- run-vm.sh args]
Exit status: 0 when every step succeeded, 1 otherwise (with a message and
the tail of the output on stderr).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_VM = os.path.join(HERE, "run-vm.sh")

# CSI sequences (ESC [ ... final), other two-byte ESC sequences, and CR.
_NOISE = re.compile(r"\x1b\[[0-9;?=]*[ -/]*[@-~]|\x1b[@-Z\\-_]|\r")


def clean(raw: bytes) -> str:
    """Serial output as plain text: escape sequences and CRs removed."""
    return _NOISE.sub("", raw.decode("utf-8", errors="replace"))


class SessionError(Exception):
    pass


class SerialSession:
    def __init__(self, image, log=None, timeout=120, run_vm_args=(), env=None):
        self.image = image
        self.log_path = log
        self.vm_timeout = timeout
        self.run_vm_args = list(run_vm_args)
        self.env = env
        self.proc = None
        self._raw = bytearray()
        self._cond = threading.Condition()
        self._eof = False
        self._pos = 0  # offset into clean() text already consumed by expect
        self._reader = None
        self._log = None
        self.reader_error = None

    # -- lifecycle ---------------------------------------------------------
    def start(self):
        cmd = [RUN_VM, "--image", self.image, "--input", "-",
               "--timeout", str(self.vm_timeout)] + self.run_vm_args
        if self.log_path:
            # Tests run in parallel; the first to start may find no log folder.
            os.makedirs(os.path.dirname(os.path.abspath(self.log_path)), exist_ok=True)
            self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            start_new_session=True, env=self.env)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        return self

    def _read_loop(self):
        # A reader that dies (the log cannot be written) must not leave the
        # session waiting for output that no one reads: it ends the output,
        # and every later step fails with the reason.
        try:
            fd = self.proc.stdout.fileno()
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                with self._cond:
                    if not chunk:
                        break
                    self._raw += chunk
                    if self._log:
                        self._log.write(chunk)
                        self._log.flush()
                    self._cond.notify_all()
        except BaseException as e:  # noqa: BLE001
            self.reader_error = f"the serial reader died: {type(e).__name__}: {e}"
        finally:
            with self._cond:
                self._eof = True
                self._cond.notify_all()

    def close(self):
        """Stop QEMU (if still running) and flush the log."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self._reader:
            self._reader.join(5)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        if self._log:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- interaction -------------------------------------------------------
    @property
    def output(self) -> str:
        """Everything received so far, cleaned up."""
        with self._cond:
            return clean(bytes(self._raw))

    def tail(self, n=1500) -> str:
        return self.output[-n:]

    def expect(self, text, timeout=30.0) -> str:
        """Wait until TEXT appears after the previous match.

        Returns the output from the previous match up to and including TEXT.
        Raises SessionError on time-out or when QEMU ends first.
        """
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                out = clean(bytes(self._raw))
                i = out.find(text, self._pos)
                if i >= 0:
                    seen = out[self._pos:i + len(text)]
                    self._pos = i + len(text)
                    return seen
                if self.reader_error:
                    raise SessionError(f"{self.reader_error} before {text!r}")
                if self._eof:
                    raise SessionError(
                        f"output ended (QEMU exit {self.proc.poll()}) before {text!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SessionError(f"no {text!r} within {timeout:g}s")
                self._cond.wait(min(left, 0.5))

    def expect_re(self, pattern, timeout=30.0) -> str:
        """As expect, for a regular expression; returns the matched text."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                out = clean(bytes(self._raw))
                m = rx.search(out, self._pos)
                if m:
                    self._pos = m.end()
                    return m.group(0)
                if self.reader_error:
                    raise SessionError(f"{self.reader_error} before /{pattern}/")
                if self._eof:
                    raise SessionError(
                        f"output ended (QEMU exit {self.proc.poll()}) before /{pattern}/")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SessionError(f"no /{pattern}/ within {timeout:g}s")
                self._cond.wait(min(left, 0.5))

    def send(self, text, char_delay=0.0):
        """Type TEXT on the serial port (as bytes; no line ending added)."""
        data = text.encode() if isinstance(text, str) else bytes(text)
        if self.proc.poll() is not None:
            raise SessionError("QEMU is not running")
        chunks = [bytes([b]) for b in data] if char_delay > 0 else [data]
        try:
            for c in chunks:
                self.proc.stdin.write(c)
                self.proc.stdin.flush()
                if char_delay > 0:
                    time.sleep(char_delay)
        except (BrokenPipeError, ValueError):
            raise SessionError("QEMU went away while typing")

    def sendline(self, text, char_delay=0.0):
        # A terminal's Enter key sends CR.
        self.send(text + "\r", char_delay)

    def wait_exit(self, timeout=60.0, status=0) -> int:
        """Wait for QEMU to exit by itself; return run-vm.sh's exit status.
        Any other status than `status` (the guest powered the machine off)
        raises, unless `status` is None; so does a reader that died or has
        not seen the end of the output."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise SessionError(f"QEMU still running after {timeout:g}s")
        if self._reader:
            self._reader.join(5)
            if self._reader.is_alive():
                raise SessionError("the serial reader did not see the end of the output")
        if self.reader_error:
            raise SessionError(self.reader_error)
        if status is not None and rc != status:
            raise SessionError(f"QEMU exited with status {rc} (expected {status})")
        return rc


class _Step(argparse.Action):
    def __call__(self, parser, ns, value, option_string=None):
        ns.steps.append((self.dest, value))


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    run_vm_args = []
    if "--" in argv:
        k = argv.index("--")
        argv, run_vm_args = argv[:k], argv[k + 1:]
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--image", required=True)
    p.add_argument("--log")
    p.add_argument("--vm-timeout", type=int, default=120,
                   help="hard limit for the whole VM run (s)")
    p.add_argument("--step-timeout", type=float, default=60,
                   help="limit for each --expect / --wait-exit (s)")
    p.add_argument("--char-delay", type=float, default=0.0,
                   help="pause between typed characters (s)")
    p.set_defaults(steps=[])
    p.add_argument("--expect", action=_Step, dest="expect", metavar="TEXT")
    p.add_argument("--send", action=_Step, dest="send", metavar="TEXT")
    p.add_argument("--sendline", action=_Step, dest="sendline", metavar="TEXT")
    p.add_argument("--wait-exit", action=_Step, dest="wait_exit", nargs=0,
                   help="wait until QEMU exits with status 0")
    a = p.parse_args(argv)

    vm = SerialSession(a.image, log=a.log, timeout=a.vm_timeout,
                       run_vm_args=run_vm_args)
    vm.start()
    try:
        for kind, value in a.steps:
            if kind == "expect":
                vm.expect(value, a.step_timeout)
            elif kind == "send":
                vm.send(value, a.char_delay)
            elif kind == "sendline":
                vm.sendline(value, a.char_delay)
            elif kind == "wait_exit":
                vm.wait_exit(a.step_timeout)
    except SessionError as e:
        print(f"serial_session: FAIL: {e}", file=sys.stderr)
        print("---- last output ----", file=sys.stderr)
        print(vm.tail(), file=sys.stderr)
        print("---------------------", file=sys.stderr)
        return 1
    finally:
        vm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
