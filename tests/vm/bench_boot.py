#!/usr/bin/env python3
"""Benchmark (not a test): fetch speed and start-up in the emulated machine.

Runs the benchmark build (VESK_BENCH: the `time` and `imgsha256` commands
and the per-frame counters) of the image without a built-in image, on QEMU
user networking (restrict=on), one machine per boot configuration and
adapter:
  - `time imgfetch` of a --size-mib file over HTTP (the loopback web server
    through guestfwd) and over TFTP (the emulator's server), --runs times
    each; the time is the one the image measures by its own clock, from the
    command's start to its end. Every fetched image's SHA-256 is checked
    against the file's;
  - then, in the same machine, the reference: Debian's kernel (from
    fetch-kernel.sh, cached in --kernel-cache) with a busybox initrd that
    takes a lease and fetches the same file over HTTP with wget, --runs
    times, each timed inside that guest by the kernel's clock;
  - medians, and the ratios Vesk HTTP / Linux HTTP and Vesk TFTP / Linux
    HTTP, side by side for every adapter.
Adapters (--nics): virtio (legacy virtio-net, the native driver), e1000,
rtl8139, and snp (a modern-only virtio-net, which no native driver takes:
the frames cross the firmware's Simple Network protocol). Boot
configurations (--disks): those run-vm.sh offers with --disk (a SATA disk
with the firmware's network stack on, as real machines boot, and a virtio
disk with boot index 0); a run-vm.sh without --disk boots the virtio disk.
On the first adapter of every configuration also: a --big-mib fetch over
both protocols in each of --big-runs rounds (its cost against the small
one's: linearity; also with a 4 KiB fetch's time, what any fetch costs
whatever its size, taken off both), the page memory each fetch held at its
peak against the image's size; and the
start-up, from the image's first line to the prompt, measured on the host
from the serial output.

Usage: bench_boot.py [--build-dir build/efi-bench] [--runs 5] [--size-mib 32]
                     [--big-mib 256] [--nics virtio,e1000,rtl8139,snp]
                     [--disks sata,virtio] [--kernel-cache build/linux]
                     [--log-dir DIR]
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo_test import first_of, start_server  # noqa: E402
from serial_session import SerialSession, SessionError  # noqa: E402
from make_initrd import make_initrd  # noqa: E402

PROMPT = "Vesk> "
NICS = {
    "virtio": "virtio-net-pci,disable-modern=on",
    "e1000": "e1000",
    "rtl8139": "rtl8139",
    "snp": "virtio-net-pci,disable-legacy=on",
}


def run_vm_disks():
    """The boot configurations run-vm.sh offers: [None] when it has no --disk."""
    with open(os.path.join(HERE, "run-vm.sh")) as f:
        text = f.read()
    if "--disk)" not in text:
        return [None]
    return ["sata", "virtio"]


def session(image, efi_dir, port, log, tftp_root, nic, disk):
    args = ["--launcher", os.path.join(efi_dir, "vm_launcher.efi"), "--nic", NICS[nic],
            "--tftp", tftp_root, "--bootfile", "boot.vesk", "--http-port", str(port)]
    if disk:
        args += ["--disk", disk]
    return SerialSession(image, log=log, timeout=1800, run_vm_args=args)


TIME = re.compile(r"^time: (\d+)\.(\d{3}) s$", re.M)
COUNTER = re.compile(r"^time: ([a-z ]+?) (\d+)$", re.M)
SHA = re.compile(r"^sha256: ([0-9a-f]{64}) big$", re.M)


def timed_fetch(vm, uri, digest, timeout=900):
    """One `time imgfetch`: (seconds, counters) or raises SessionError."""
    line = f"time imgfetch --name big {uri}"
    vm.sendline(line)
    vm.expect(line, 30)
    seen = vm.expect(PROMPT, timeout)
    m = TIME.search(seen)
    if " ok\n" not in seen or not m:
        raise SessionError("fetch failed: " + " / ".join(seen.strip().splitlines()[-3:]))
    counters = {k: int(v) for k, v in COUNTER.findall(seen)}
    vm.sendline("imgsha256 big")
    seen = vm.expect(PROMPT, 300)
    sha = SHA.search(seen)
    vm.sendline("imgfree big")
    vm.expect(PROMPT, 30)
    if not sha or sha.group(1) != digest:
        raise SessionError(f"SHA-256 of {uri} wrong: {sha.group(1) if sha else 'none'}")
    return int(m.group(1)) + int(m.group(2)) / 1000, counters


def linux_reference(vm, runs):
    """Boots the reference from the shell; its in-guest wget times."""
    vm.sendline("kernel http://10.0.2.100/reference/vmlinuz initrd=bench.img console=ttyS0 quiet")
    vm.expect(PROMPT, 300)
    vm.sendline("initrd http://10.0.2.100/reference/bench.img")
    vm.expect(PROMPT, 120)
    vm.sendline("boot")
    vm.expect("bench: lease taken", 300)
    times = []
    for n in range(1, runs + 1):
        hit = first_of(vm, [f"bench: wget done {n} in ", f"bench: wget failed {n}"], 600)
        vm.expect(hit, 10)
        if "failed" in hit:
            raise SessionError("the reference's wget failed")
        times.append(float(vm.expect(" s\n", 10).split()[0]))
    return times


def median(values):
    return statistics.median(values) if values else None


def fmt(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"


def startup(efi_dir, port, log, tftp_root, disk):
    """Image start to prompt of the default build (host-side, serial)."""
    out = {}
    vm = session(os.path.join(efi_dir, "vesk.efi"), efi_dir, port, log + "-default.log", tftp_root,
                 "virtio", disk)
    vm.start()
    try:
        vm.expect("Vesk initialising devices", 240)
        t0 = time.monotonic()
        vm.expect(PROMPT, 240)
        out["default build, DHCP and chained script included"] = time.monotonic() - t0
        vm.sendline("exit")
        vm.wait_exit(60)
    except SessionError as e:
        out["default build"] = f"n/a ({e})"
    finally:
        vm.close()
    return out


def bench_nic(a, efi_dir, port, log, tftp_root, disk, nic, digests, first):
    """Every measurement on one adapter in one machine."""
    r = {"http": [], "tftp": [], "linux": [], "counters": {}, "errors": []}
    vm = session(os.path.join(efi_dir, "vesk-nobuiltin.efi"), efi_dir, port, log, tftp_root, nic, disk)
    vm.start()
    try:
        vm.expect("Vesk initialising devices", 240)
        t0 = time.monotonic()
        vm.expect("Press Ctrl-B", 60)
        vm.send("\x02")
        vm.expect(PROMPT, 60)
        r["startup"] = time.monotonic() - t0
        vm.sendline("dhcp")
        seen = vm.expect(PROMPT, 120)
        if "Configuring" not in seen:
            # The firmware runs no driver on the adapter (its network stack
            # is off in this configuration), and there is no native one.
            raise SessionError("no network device")
        if " ok\n" not in seen:
            raise SessionError("dhcp failed")
        # Which driver runs the adapter: ours, or the firmware's through SNP.
        vm.sendline("ifstat")
        m = re.search(r"^net0: \S+ using (\S+)", vm.expect(PROMPT, 30), re.M)
        r["driver"] = m.group(1) if m else "?"
        # Interleaved, so that the small and the big fetches of one round
        # meet the same load of the machine.
        for n in range(a.runs):
            for proto, host in (("http", "http://10.0.2.100"), ("tftp", "tftp://10.0.2.2")):
                sizes = ["small"] + (["big", "tiny"] if first and a.big_mib and n < a.big_runs else [])
                for which in sizes:
                    key = proto if which == "small" else f"{proto} {which}"
                    seconds, counters = timed_fetch(vm, f"{host}/{which}.bin", digests[which])
                    r.setdefault(key, []).append(seconds)
                    r["counters"][key] = counters
        if a.reference:
            r["linux"] = linux_reference(vm, a.runs)
        else:
            vm.sendline("exit")
        vm.wait_exit(120)
    except SessionError as e:
        r["errors"].append(str(e))
    finally:
        vm.close()
    return r


def report(disk, nic, r, a):
    name = f"[{disk or 'virtio'} disk] {nic}"
    http, tftp, linux = median(r["http"]), median(r["tftp"]), median(r["linux"])
    print(f"{name} (driver {r.get('driver', '?')}): HTTP {fmt(http)} s  TFTP {fmt(tftp)} s  Linux wget {fmt(linux)} s"
          f"  (medians of {a.runs}; SHA-256 right on every fetch shown)")
    for key in ("http", "tftp", "linux", "http big", "tftp big", "http tiny", "tftp tiny"):
        if r.get(key):
            print(f"    {key} runs (s): " + " ".join(f"{t:.3f}" for t in r[key]))
    if http and linux:
        print(f"    ratio Vesk HTTP / Linux HTTP: {http / linux:.2f}")
    if tftp and linux:
        print(f"    ratio Vesk TFTP / Linux HTTP: {tftp / linux:.2f}")
    for proto in ("http", "tftp"):
        bigs = r.get(f"{proto} big", [])
        tinies = r.get(f"{proto} tiny", [])
        pairs = [b / s for b, s in zip(bigs, r[proto])]
        if pairs:
            print(f"    {a.big_mib} MiB / {a.size_mib} MiB over {proto.upper()}: {median(pairs):.2f}"
                  f" (median of the rounds' ratios; linear: {a.big_mib / a.size_mib:.2f})")
        # What a fetch costs whatever its size (connection, relay process,
        # request), from a 4 KiB fetch of the same round, taken off both.
        net = [(b - t) / (s - t) for b, s, t in zip(bigs, r[proto], tinies) if s > t]
        if net:
            print(f"    the same less a 4 KiB fetch's time (median {median(tinies):.3f} s): {median(net):.2f}")
    for key, counters in r["counters"].items():
        if "tiny" in key:
            continue
        size = (a.big_mib if "big" in key else a.size_mib) << 20
        peak = counters.get("page memory peak", 0) - counters.get("page memory before", 0)
        shown = ", ".join(f"{k} {v}" for k, v in counters.items() if not k.startswith("page memory"))
        print(f"    counters, last {key} fetch: {shown}; page memory peak {peak / size:.3f}x the image")
    if "startup" in r:
        print(f"    start-up, image start to prompt, Ctrl-B at once (host-side): {r['startup']:.2f} s")
    for e in r["errors"]:
        print(f"    n/a: {e}")


def table(rows):
    """The summary: one line per configuration and adapter, ratios to the Linux guest."""
    print()
    print("summary (medians; ratios against the Linux guest's wget in the same machine)")
    head = ("boot", "adapter", "driver", "HTTP s", "TFTP s", "Linux s", "HTTP/Linux", "TFTP/Linux", "big/small H", "big/small T")
    print("  ".join(f"{h:>11}" for h in head))
    for disk, nic, r, a in rows:
        http, tftp, linux = median(r["http"]), median(r["tftp"]), median(r["linux"])
        lin = []
        for proto in ("http", "tftp"):
            pairs = [b / s for b, s in zip(r.get(f"{proto} big", []), r[proto])]
            lin.append(fmt(median(pairs)) if pairs else "-")
        cells = (disk or "virtio", nic, r.get("driver", "-"), fmt(http), fmt(tftp), fmt(linux),
                 fmt(http / linux) if http and linux else "-",
                 fmt(tftp / linux) if tftp and linux else "-", lin[0], lin[1])
        print("  ".join(f"{c:>11}" for c in cells) + ("  (n/a: " + r["errors"][0] + ")" if r["errors"] else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default="build/efi-bench")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=32)
    p.add_argument("--big-mib", type=int, default=256, help="0: no linearity run")
    p.add_argument("--big-runs", type=int, default=3)
    p.add_argument("--nics", default="virtio,e1000,rtl8139,snp")
    p.add_argument("--disks", help="default: every configuration run-vm.sh offers")
    p.add_argument("--kernel-cache", default="build/linux")
    p.add_argument("--log-dir", help="keep the serial logs here")
    a = p.parse_args()
    efi_dir = os.path.abspath(a.build_dir)
    disks = a.disks.split(",") if a.disks else run_vm_disks()
    nics = a.nics.split(",")
    for nic in nics:
        if nic not in NICS:
            p.error(f"unknown adapter {nic}; one of {', '.join(NICS)}")
    with tempfile.TemporaryDirectory() as work:
        logs = a.log_dir or work
        os.makedirs(logs, exist_ok=True)
        tftp_root = os.path.join(work, "tftp")
        os.makedirs(tftp_root)
        http_root = os.path.join(work, "http")
        shutil.copytree(os.path.join(HERE, "demo", "http"), http_root)
        digests = {}
        for which, size in (("small", a.size_mib << 20), ("big", a.big_mib << 20), ("tiny", 4096)):
            if not size:
                continue
            path = os.path.join(tftp_root, f"{which}.bin")
            h = hashlib.sha256()
            with open(path, "wb") as f:
                for _ in range(0, size, 1 << 20):
                    block = os.urandom(min(size, 1 << 20))
                    h.update(block)
                    f.write(block)
            os.link(path, os.path.join(http_root, f"{which}.bin"))
            digests[which] = h.hexdigest()
        cache = os.path.abspath(a.kernel_cache)
        a.reference = subprocess.call([os.path.join(HERE, "fetch-kernel.sh"), cache]) == 0
        if a.reference:
            # Not in linux/: the default build's demo script would boot it.
            os.makedirs(os.path.join(http_root, "reference"))
            shutil.copy(os.path.join(cache, "vmlinuz"), os.path.join(http_root, "reference", "vmlinuz"))
            make_initrd(os.path.join(http_root, "reference", "bench.img"),
                        bench_modules=os.path.join(cache, "modules"),
                        url="http://10.0.2.100/small.bin", runs=a.runs)
        else:
            print("reference: n/a (no kernel package to be had)")
        server, port = start_server(work, http_root)
        rows = []
        try:
            for disk in disks:
                label = disk or "virtio"
                for k, v in startup(efi_dir, port, os.path.join(logs, f"{label}"), tftp_root, disk).items():
                    print(f"[{label} disk] start-up, image start to prompt, {k} (host-side): "
                          f"{v if isinstance(v, str) else f'{v:.2f} s'}")
                for i, nic in enumerate(nics):
                    r = bench_nic(a, efi_dir, port, os.path.join(logs, f"{label}-{nic}.log"), tftp_root, disk, nic,
                                  digests, i == 0)
                    report(disk, nic, r, a)
                    rows.append((disk, nic, r, a))
                    sys.stdout.flush()
            table(rows)
        finally:
            server.kill()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
