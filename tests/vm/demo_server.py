#!/usr/bin/env python3
"""The demo network's web server: serves a folder on the loopback address.

Paths below /private/ need Basic authentication as user "user", password
"pass". The port (0: any free one) is written to --port-file once the
server listens, so that the caller can forward the guest to it.

Usage: demo_server.py --root DIR [--port N] [--port-file FILE]
"""
import argparse
import base64
import functools
import http.server
import os
import sys

CREDENTIALS = "Basic " + base64.b64encode(b"user:pass").decode()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _authorised(self):
        if not self.path.startswith("/private/"):
            return True
        if self.headers.get("Authorization") == CREDENTIALS:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="vesk-demo"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        if self._authorised():
            super().do_GET()

    def do_HEAD(self):
        if self._authorised():
            super().do_HEAD()

    def log_message(self, fmt, *args):
        sys.stderr.write("demo-server: " + (fmt % args) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    a = p.parse_args()
    handler = functools.partial(Handler, directory=os.path.abspath(a.root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), handler)
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(tmp, a.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
