#!/usr/bin/python3
"""A development server for the share proxy's tests, on "localhost" (or the
address given second) at the port given first (0: any; the port is printed as
{"port": n}).

GET /echo answers the request's method, path, host, origin and upgrade as
JSON; GET /bytes/N streams N bytes of a fixed pattern; POST /sha256 answers
the SHA-256 of the body as it streamed in; GET /drop answers and then closes
the kept connection without saying so; anything with "Upgrade: websocket" at
/ws is answered 101 and then every byte comes back; any other upgrade gets an
ordinary 200.
"""

import hashlib
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 256


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, status=200, close=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if close:
            self.close_connection = True

    def do_GET(self):
        if self.path.startswith("/ws") and self.headers.get("Upgrade", "").lower() == "websocket":
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            # Raw echo: enough to see both ways work after the exchange.
            while True:
                data = self.connection.recv(65536)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
            return
        if self.path.startswith("/short/"):
            # Half the length it announces, then the connection ends.
            size = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            while sent < size // 2:
                part = PATTERN[: min(size // 2 - sent, len(PATTERN))]
                self.wfile.write(part)
                sent += len(part)
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith("/bytes/"):
            size = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            while size > 0:
                part = PATTERN[: min(size, len(PATTERN))]
                self.wfile.write(part)
                size -= len(part)
            return
        body = json.dumps({
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "origin": self.headers.get("Origin"),
            "upgrade": self.headers.get("Upgrade"),
            "peer": self.client_address[0],
            "port": self.client_address[1],
        }).encode()
        self.answer(body, close=self.path.startswith("/drop"))

    def do_POST(self):
        digest = hashlib.sha256()
        size = int(self.headers.get("Content-Length", "0"))
        while size > 0:
            part = self.rfile.read(min(size, 65536))
            if not part:
                break
            digest.update(part)
            size -= len(part)
        self.answer(json.dumps({"sha256": digest.hexdigest()}).encode())


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family):
        self.address_family = family
        super().__init__(address, Handler)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = Server((host, port), family)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


main()
