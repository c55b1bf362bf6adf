#!/usr/bin/env python3
"""The test site: the static pages of this folder on 127.0.0.1, a port of its
own (printed as the first line), and two that are slow on purpose:
/slow (answers after SLOW_SECONDS, default 1) and /never (starts a page and
never finishes it), and /attachment (a file the browser saves, under a name
that reaches out of its folder). Ends when its standard input closes."""
import http.server
import os
import socketserver
import sys
import threading
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
SLOW = float(os.environ.get("SLOW_SECONDS", "1"))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/slow"):
            time.sleep(SLOW)
            return self.page(b"<title>slow</title><p>done</p>")
        if self.path.startswith("/never"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<title>never</title><p>still coming")
            self.wfile.flush()
            while True:
                time.sleep(1)
        if self.path.startswith("/attachment"):
            body = b"report body\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="../report.txt"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        return super().do_GET()

    def page(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
