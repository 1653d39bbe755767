#!/usr/bin/env python3
"""A small initrd for the emulated machine's Linux boot: a newc cpio with
Debian's static busybox whose /init prints the kernel's command line and a
marker, then powers the machine off.

With --bench MODULES_DIR it is the fetch benchmark's reference instead:
/init loads the virtio network driver from MODULES_DIR, takes a lease and
fetches --url with busybox wget --runs times, each between the lines
"bench: wget start N" and "bench: wget done N in S s" (S timed inside the
guest), then powers off.

Usage: make_initrd.py [--bench MODULES_DIR --url URL --runs N] OUTPUT
"""
import argparse
import os
import sys

MARKER = "VESK-INITRD-REACHED"

INIT = f"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc
/bin/busybox mount -t proc proc /proc
echo "initrd: /init runs with $(/bin/busybox cat /proc/cmdline)"
echo {MARKER}
/bin/busybox poweroff -f
"""


def cpio_newc(entries):
    """A newc archive of (name, mode, data, (rdev major, minor))."""
    out = bytearray()
    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += b"\0" * (-len(out) % 4)
        out += data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


# In load order; those the kernel has built in are not in the folder. The
# drivers of every adapter the benchmark runs on: those without their
# adapter load and stay idle.
BENCH_MODULES = ("virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                 "virtio_pci", "failover", "net_failover", "virtio_net", "e1000", "mii", "8139cp", "8139too")

UDHCPC_SCRIPT = """#!/bin/busybox sh
[ "$1" = bound ] || [ "$1" = renew ] || exit 0
/bin/busybox ifconfig "$interface" "$ip" netmask "$subnet" up
"""


# Each wget is timed inside the guest, from the kernel's clock in
# nanoseconds (/proc/timer_list; /proc/uptime's hundredths when absent).
BENCH_INIT = r"""#!/bin/busybox sh
bb=/bin/busybox
$bb mkdir -p /proc /sys /tmp
$bb mount -t proc proc /proc
$bb mount -t sysfs sys /sys
now() {
  v=$($bb awk '/^now at/ {print $3; exit}' /proc/timer_list 2>/dev/null)
  [ -n "$v" ] && echo "$v" || $bb awk '{printf "%.0f\n", $1 * 1e9}' /proc/uptime
}
for m in @MODULES@; do $bb insmod /lib/modules/$m.ko 2>/dev/null; done
$bb ifconfig eth0 up
$bb udhcpc -i eth0 -n -q -s /bin/udhcpc.script && echo "bench: lease taken"
for n in $($bb seq @RUNS@); do
  echo "bench: wget start $n"
  t0=$(now)
  if $bb wget -q -O /dev/null @URL@; then
    t1=$(now)
    echo "bench: wget done $n in $($bb awk "BEGIN {printf \"%.3f\", ($t1 - $t0) / 1e9}") s"
  else
    echo "bench: wget failed $n"
  fi
done
$bb poweroff -f
"""


def bench_init(url, runs, modules):
    return (BENCH_INIT.replace("@MODULES@", " ".join(modules)).replace("@RUNS@", str(runs))
            .replace("@URL@", url))


def make_initrd(path, busybox_path="/bin/busybox", bench_modules=None, url="", runs=3):
    with open(busybox_path, "rb") as f:
        busybox = f.read()
    extra = []
    init = INIT
    if bench_modules:
        extra = [("lib", 0o040755, b"", (0, 0)), ("lib/modules", 0o040755, b"", (0, 0)),
                 ("dev/null", 0o020666, b"", (1, 3)),
                 ("bin/udhcpc.script", 0o100755, UDHCPC_SCRIPT.encode(), (0, 0))]
        present = [m for m in BENCH_MODULES if os.path.exists(os.path.join(bench_modules, m + ".ko"))]
        init = bench_init(url, runs, present)
        for m in present:
            with open(os.path.join(bench_modules, m + ".ko"), "rb") as f:
                extra.append((f"lib/modules/{m}.ko", 0o100644, f.read(), (0, 0)))
    entries = [
        ("bin", 0o040755, b"", (0, 0)),
        ("bin/busybox", 0o100755, busybox, (0, 0)),
        ("dev", 0o040755, b"", (0, 0)),
        # Without a console node the kernel gives /init no output.
        ("dev/console", 0o020600, b"", (5, 1)),
        ("proc", 0o040755, b"", (0, 0)),
        ("init", 0o100755, init.encode(), (0, 0)),
    ] + extra
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bench")
    p.add_argument("--url", default="")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("output")
    a = p.parse_args()
    make_initrd(a.output, bench_modules=a.bench, url=a.url, runs=a.runs)
