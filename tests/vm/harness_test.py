#!/usr/bin/env python3
"""The VM harness fails a test whose machinery dies: a run thread that
raises or never ends, a serving thread that stops early, a helper process
that died, a tshark that could not read its capture, a serial reader that
died. No machine is booted; a shell stands in for run-vm.sh.
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serial_session  # noqa: E402
from demo_test import stop_server  # noqa: E402
from harness import Background, Checks, as_shown, expect_fetched, tshark_count  # noqa: E402


def quietly(fn, *args):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn(*args)


class RunsInParallel(unittest.TestCase):
    def test_a_run_that_raises_is_a_failure(self):
        checks = Checks()

        def dies():
            return undefined_name  # noqa: F821: the fault the harness must see

        quietly(checks.run_parallel, [("fine", lambda: None, ()), ("dies", dies, ())], 10)
        self.assertEqual(len(checks.failures), 1)
        self.assertIn("dies", checks.failures[0])
        self.assertIn("NameError", checks.failures[0])
        self.assertEqual(quietly(checks.verdict, "t"), 1)

    def test_a_run_that_does_not_end_is_a_failure(self):
        checks = Checks()
        release = threading.Event()
        quietly(checks.run_parallel, [("stuck", release.wait, ())], 0.2)
        release.set()
        self.assertEqual(len(checks.failures), 1)
        self.assertIn("stuck", checks.failures[0])

    def test_runs_that_end_well_pass(self):
        checks = Checks()
        quietly(checks.run_parallel, [(f"r{i}", lambda: None, ()) for i in range(4)], 10)
        self.assertEqual(checks.failures, [])
        self.assertEqual(quietly(checks.verdict, "t"), 0)


class HelpersThatServe(unittest.TestCase):
    def test_a_serving_thread_that_stopped_early_is_a_failure(self):
        checks = Checks()
        done = threading.Event()

        def serve():
            done.set()
            raise OSError("socket gone")

        web = Background(checks, "the web server", serve, lambda: None)
        done.wait(5)
        web.thread.join(5)
        self.assertFalse(quietly(web.stop))
        self.assertIn("socket gone", checks.failures[0])

    def test_a_serving_thread_alive_to_the_end_passes(self):
        checks = Checks()
        stop = threading.Event()
        web = Background(checks, "the web server", stop.wait, stop.set)
        self.assertTrue(quietly(web.stop))
        self.assertEqual(checks.failures, [])

    def test_a_helper_process_that_died_is_reported(self):
        dead = subprocess.Popen(["sh", "-c", "exit 3"])
        dead.wait()
        self.assertIn("exit status 3", stop_server(dead))
        alive = subprocess.Popen(["sleep", "30"])
        self.assertIsNone(stop_server(alive))


class Captures(unittest.TestCase):
    def test_a_capture_tshark_cannot_read_raises(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaises(RuntimeError):
                tshark_count(os.path.join(work, "none.pcap"), "_ws.malformed")

    def test_backspaces_take_back_the_progress_figure(self):
        self.assertEqual(as_shown("file... 41%\b\b\b\b    \b\b\b\b ok\n"), "file... ok\n")


class SerialReader(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.saved = serial_session.RUN_VM

    def tearDown(self):
        serial_session.RUN_VM = self.saved
        self.work.cleanup()

    def session(self, script):
        fake = os.path.join(self.work.name, "run-vm.sh")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(fake, 0o755)
        serial_session.RUN_VM = fake
        return serial_session.SerialSession("image", log=os.path.join(self.work.name, "vm.log")).start()

    def test_a_reader_that_dies_fails_the_next_step(self):
        vm = self.session("sleep 1; echo early; sleep 1; echo late; sleep 30")
        vm._log.close()  # the log can no longer be written: the reader dies on the first output
        try:
            with self.assertRaises(serial_session.SessionError) as caught:
                vm.expect("late", 10)
            self.assertIn("reader died", str(caught.exception))
        finally:
            vm._log = None
            vm.close()

    def test_a_status_other_than_power_off_fails(self):
        vm = self.session("echo bye; exit 124")
        try:
            vm.expect("bye", 10)
            with self.assertRaises(serial_session.SessionError):
                vm.wait_exit(10)
        finally:
            vm.close()
        vm = self.session("echo bye; exit 0")
        try:
            vm.expect("bye", 10)
            self.assertEqual(vm.wait_exit(10), 0)
        finally:
            vm.close()

    def test_a_download_is_judged_as_the_terminal_shows_it(self):
        # Extra dots while the length is unknown and a rubbed-out percentage
        # still read as a finished download; an error ending does not.
        vm = self.session("printf 'a... ok\\nb....... 41%%\\b\\b\\b\\b    \\b\\b\\b\\b ok\\n"
                          "c.... Connection timed out\\n'; sleep 30")
        try:
            expect_fetched(vm, "a", 10)
            expect_fetched(vm, "b", 10)
            with self.assertRaises(serial_session.SessionError) as caught:
                expect_fetched(vm, "c", 10)
            self.assertIn("Connection timed out", str(caught.exception))
        finally:
            vm.close()


if __name__ == "__main__":
    unittest.main()
