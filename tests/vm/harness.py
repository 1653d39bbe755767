"""What every VM test script shares: the list of failed checks, runs in
parallel threads and the helper processes a test leans on, each of which
fails the test when it dies or raises instead of going unseen (a thread
that dies of an exception would otherwise print a traceback and let the
script report PASS on checks that never ran).
"""
import re
import subprocess
import threading
import time
import traceback


class Checks:
    def __init__(self):
        self.failures = []
        self.lock = threading.Lock()

    def check(self, ok, what):
        with self.lock:
            print(("ok:   " if ok else "FAIL: ") + what, flush=True)
            if not ok:
                self.failures.append(what)
        return ok

    def verdict(self, name):
        """Prints the closing line; the exit status."""
        if self.failures:
            print(f"{name}: FAIL ({len(self.failures)}): " + "; ".join(self.failures), flush=True)
            return 1
        print(f"{name}: PASS", flush=True)
        return 0

    def guarded(self, what, fn, *args, **kwargs):
        """Calls fn; an exception in it is a failed check, with its traceback."""
        try:
            fn(*args, **kwargs)
            return True
        except BaseException as e:  # noqa: BLE001: any death of a harness step fails the test
            with self.lock:
                traceback.print_exc()
            self.check(False, f"{what}: the harness raised {type(e).__name__}: {e}")
            return False

    def run_parallel(self, runs, timeout):
        """Runs each (what, fn, args) in a thread of its own and waits for
        all of them. A thread that raises, or that has not ended by the
        time-out, is a failure."""
        threads = []
        for what, fn, args in runs:
            t = threading.Thread(target=self.guarded, args=(what, fn, *args), name=what, daemon=True)
            threads.append(t)
            t.start()
        deadline = time.monotonic() + timeout
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
            self.check(not t.is_alive(), f"{t.name}: the run ended within {timeout}s")

    def still_running(self, proc, what):
        """A helper process that must outlive the runs that used it."""
        status = proc.poll()
        return self.check(status is None,
                          f"{what} ran to the end" + ("" if status is None else f" (it exited with {status})"))


class Background:
    """A helper thread that serves for the whole test (a web server):
    `stop()` ends it and tells whether it lived until then."""

    def __init__(self, checks, what, serve, shutdown):
        self.checks, self.what, self.shutdown = checks, what, shutdown
        self.error = None
        self.thread = threading.Thread(target=self._serve, args=(serve,), name=what, daemon=True)
        self.thread.start()

    def _serve(self, serve):
        try:
            serve()
        except BaseException as e:  # noqa: BLE001
            self.error = f"{type(e).__name__}: {e}"
            traceback.print_exc()

    def stop(self):
        alive = self.thread.is_alive()
        self.shutdown()
        self.thread.join(10)
        return self.checks.check(alive and self.error is None and not self.thread.is_alive(),
                                 f"{self.what} served to the end" + (f" ({self.error})" if self.error else
                                                                     "" if alive else " (it had ended)"))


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


def expect_fetched(vm, uri, timeout):
    """Wait for a download of URI to end and raise unless it ended "ok".
    The monitor prints a dot a second until it knows the length and a
    percentage after that, so the line is judged as the terminal shows it:
    the name, three dots or more, "ok"."""
    line = vm.expect_re(re.escape(uri) + r"\.\.\.[^\n]*\n", timeout)
    if not re.fullmatch(re.escape(uri) + r"\.{3,} ok\n", as_shown(line)):
        from serial_session import SessionError
        raise SessionError(f"download of {uri} ended {as_shown(line)!r}")
    return line


def tshark_count(pcap, display_filter, options=()):
    """How many frames of the pcap the display filter selects. A tshark that
    fails (no file, a cut-short capture) raises: it must not read as zero."""
    out = subprocess.run(["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE",
                          "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                          *options, "-Y", display_filter],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"tshark -r {pcap} -Y {display_filter!r} failed with status "
                           f"{out.returncode}: {out.stderr.strip()[-500:]}")
    return len([line for line in out.stdout.splitlines() if line.strip()])
