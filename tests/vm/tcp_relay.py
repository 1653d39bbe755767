#!/usr/bin/env python3
"""Relay one guest TCP connection to a server on the host.

QEMU's user networking runs this once per guest connection (guestfwd with
'cmd:'), with the guest's socket as stdin/stdout/stderr. It connects to
HOST:PORT and copies bytes both ways, passing half-closes through, so an
HTTP client in the guest sees the server exactly as if it were directly
connected. Nothing may be printed: every byte on stdout/stderr goes to the
guest.

Usage: tcp_relay.py HOST PORT
"""
import os
import selectors
import socket
import sys


def main() -> int:
    if len(sys.argv) != 3:
        return 2
    host, port = sys.argv[1], int(sys.argv[2])
    guest = socket.socket(fileno=os.dup(0))
    # Keep stray writes (e.g. a traceback) away from the guest connection.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    try:
        server = socket.create_connection((host, port), timeout=10)
    except OSError:
        guest.close()
        return 1
    server.settimeout(None)

    peer = {guest: server, server: guest}
    open_dirs = {guest, server}  # sockets we still read from
    sel = selectors.DefaultSelector()
    for s in open_dirs:
        sel.register(s, selectors.EVENT_READ)
    while open_dirs:
        for key, _ in sel.select():
            src = key.fileobj
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            dst = peer[src]
            if data:
                try:
                    dst.sendall(data)
                    continue
                except OSError:
                    pass
            # EOF (or error) from src: pass the half-close on.
            sel.unregister(src)
            open_dirs.discard(src)
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
    guest.close()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
