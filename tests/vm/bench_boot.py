#!/usr/bin/env python3
"""Benchmark (not a test): downloads and start-up in the emulated machine.

On the demo network (virtio-net legacy, QEMU user networking), with the
build without a built-in image so that nothing is chained:
  - `imgfetch` of a 32 MiB file over HTTP (the loopback demo server) and
    over TFTP (the emulator's server), 3 runs each, median reported;
  - the time from the start-up banner to the shell prompt, for the
    default build (DHCP and the chained demo script included) and for the
    build without a built-in image (Ctrl-B pressed as soon as it is asked
    for).
Times come from the arrival of the serial output on the host: a fetch
runs from the echo of its command line to its " ok".

Usage: bench_boot.py [--build-dir build/efi] [--runs 3] [--size-mib 32]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo_test import start_server  # noqa: E402
from serial_session import SerialSession, SessionError  # noqa: E402

PROMPT = "Vesk> "


def session(image, efi_dir, work, port, log, tftp_root):
    return SerialSession(image, log=log, timeout=900, run_vm_args=[
        "--launcher", os.path.join(efi_dir, "vm_launcher.efi"),
        "--nic", "virtio-net-pci,disable-modern=on",
        "--tftp", tftp_root, "--bootfile", "boot.vesk", "--http-port", str(port)])


def timed(vm, line, done, timeout=600):
    vm.sendline(line)
    vm.expect(line, 30)
    start = time.monotonic()
    seen = vm.expect(done, timeout)
    return time.monotonic() - start, seen


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default="build/efi")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--size-mib", type=int, default=32)
    a = p.parse_args()
    efi_dir = os.path.abspath(a.build_dir)
    results = {}
    with tempfile.TemporaryDirectory() as work:
        tftp_root = os.path.join(work, "tftp")
        os.makedirs(tftp_root)
        blob = os.urandom(a.size_mib << 20)
        with open(os.path.join(tftp_root, "big.bin"), "wb") as f:
            f.write(blob)
        # The demo's own files beside the big one: the default build chains
        # demo.vesk.
        http_root = os.path.join(work, "http")
        shutil.copytree(os.path.join(HERE, "demo", "http"), http_root)
        with open(os.path.join(http_root, "big.bin"), "wb") as f:
            f.write(blob)
        server, port = start_server(work, http_root)
        try:
            # Start-up of the default build, chained demo script included.
            vm = session(os.path.join(efi_dir, "vesk.efi"), efi_dir, work, port,
                         os.path.join(work, "default.log"), tftp_root)
            vm.start()
            try:
                vm.expect("Vesk 0.1.0", 240)
                t0 = time.monotonic()
                vm.expect("Configuring (net0", 240)
                t1 = time.monotonic()
                vm.expect(" ok\n", 240)
                t2 = time.monotonic()
                vm.expect(PROMPT, 240)
                t3 = time.monotonic()
                results["banner to prompt, default build (s)"] = t3 - t0
                results["  of which DHCP, from \"Configuring\" to its \"ok\" (s)"] = t2 - t1
                results["  of which the rest: link, chained script over HTTP (s)"] = (t1 - t0) + (t3 - t2)
                vm.sendline("exit")
                vm.wait_exit(60)
            except SessionError as e:
                results["banner to prompt, default build (s)"] = f"n/a ({e})"
            finally:
                vm.close()

            vm = session(os.path.join(efi_dir, "vesk-nobuiltin.efi"), efi_dir, work, port,
                         os.path.join(work, "nobuiltin.log"), tftp_root)
            vm.start()
            try:
                vm.expect("Vesk 0.1.0", 240)
                t0 = time.monotonic()
                vm.expect("Press Ctrl-B", 60)
                vm.send("\x02")
                vm.expect(PROMPT, 60)
                results["banner to prompt, no built-in image, Ctrl-B at once (s)"] = time.monotonic() - t0
                elapsed, seen = timed(vm, "dhcp", PROMPT, 120)
                if "ok" not in seen:
                    raise SessionError("dhcp failed: " + seen)
                for name, uri in (("HTTP", "http://10.0.2.100/big.bin"), ("TFTP", "tftp://10.0.2.2/big.bin")):
                    times = []
                    failed = None
                    for _ in range(a.runs):
                        elapsed, seen = timed(vm, f"imgfetch --name big {uri}", PROMPT)
                        if " ok\n" not in seen:
                            failed = seen.strip().splitlines()[-2:] if seen.strip() else ["?"]
                            break
                        times.append(elapsed)
                        vm.sendline("imgfree big")
                        vm.expect(PROMPT, 30)
                    if failed:
                        results[f"imgfetch {a.size_mib} MiB over {name}"] = "n/a: " + " / ".join(failed)
                        continue
                    results[f"imgfetch {a.size_mib} MiB over {name}, median of {a.runs} (s)"] = \
                        statistics.median(times)
                    results[f"imgfetch {a.size_mib} MiB over {name}, runs (s)"] = \
                        " ".join(f"{t:.2f}" for t in times)
                vm.sendline("exit")
                vm.wait_exit(60)
            finally:
                vm.close()
        except SessionError as e:
            print(f"bench_boot: {e}", file=sys.stderr)
            for k, v in results.items():
                print(f"{k}: {v if isinstance(v, str) else f'{v:.2f}'}")
            return 1
        finally:
            server.kill()
            server.wait()
    for k, v in results.items():
        print(f"{k}: {v if isinstance(v, str) else f'{v:.2f}'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
