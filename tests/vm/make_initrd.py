#!/usr/bin/env python3
"""A small initrd for the emulated machine's Linux boot: a newc cpio with
Debian's static busybox whose /init prints the kernel's command line and a
marker, then powers the machine off.

Usage: make_initrd.py OUTPUT
"""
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


def make_initrd(path, busybox_path="/bin/busybox"):
    with open(busybox_path, "rb") as f:
        busybox = f.read()
    entries = [
        ("bin", 0o040755, b"", (0, 0)),
        ("bin/busybox", 0o100755, busybox, (0, 0)),
        ("dev", 0o040755, b"", (0, 0)),
        # Without a console node the kernel gives /init no output.
        ("dev/console", 0o020600, b"", (5, 1)),
        ("proc", 0o040755, b"", (0, 0)),
        ("init", 0o100755, INIT.encode(), (0, 0)),
    ]
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    make_initrd(sys.argv[1])
