#!/usr/bin/env python3
"""A fake account site over HTTPS on 127.0.0.1 for the account tests.

fake_account_site.py FOLDER [PORT]: makes FOLDER/cert.pem for 127.0.0.1
(kept when it exists, so a restart on the same port is trusted alike),
listens on PORT (0: any) and writes the port to FOLDER/port.

Answers come from FOLDER/plan.json, read at each request:
{"METHOD /path": [{"status": n, "body": value or text, "delay_ms": n}, ...]}
One answer a request, in order; the last one repeats. A route the plan does
not name answers 404 {}. A changed plan starts every route's list again.
"GET /api/app/authorize" redirects (302) to its "redirect" with "code" and
the "state" unless the plan names it: {"query": {...}} gives those pairs
(with the state) instead, {"status": n, ...} answers as above.

Every request is appended to FOLDER/requests.jsonl: its arrival time in
seconds (monotonic), method, path, query, Authorization, User-Agent, body.
Its answer is taken from the plan as it is logged, so a plan written once a
request was seen holds from the next request on.
"""
import ctypes
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

folder = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0

libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

lock = threading.Lock()
state = {"plan": None, "served": {}}


def next_answer(route):
    """The route's next answer; the caller holds the lock."""
    try:
        with open(os.path.join(folder, "plan.json")) as plan_file:
            text = plan_file.read()
    except FileNotFoundError:
        text = "{}"
    if text != state["plan"]:
        state["plan"] = text
        state["served"] = {}
    answers = json.loads(text).get(route)
    if not answers:
        return None
    index = state["served"].get(route, 0)
    state["served"][route] = index + 1
    return answers[min(index, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        arrived = time.monotonic()
        size = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(size).decode() if size else ""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        route = self.command + " " + url.path
        with lock, open(os.path.join(folder, "requests.jsonl"), "a") as out:
            planned = next_answer(route)
            out.write(json.dumps({"at": arrived, "method": self.command, "path": url.path,
                                  "query": query, "rawQuery": url.query,
                                  "authorization": self.headers.get("Authorization"),
                                  "userAgent": self.headers.get("User-Agent"),
                                  "body": body}) + "\n")
        if route == "GET /api/app/authorize" and (planned is None or "status" not in planned):
            pairs = {"code": "fake-code"}
            if planned is not None and "query" in planned:
                pairs = dict(planned["query"])
            pairs["state"] = query.get("state", "")
            target = query.get("redirect", "") + "?" + urllib.parse.urlencode(pairs)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if planned is None:
            planned = {"status": 404, "body": {}}
        if planned.get("delay_ms"):
            time.sleep(planned["delay_ms"] / 1000)
        value = planned.get("body", {})
        data = (value if isinstance(value, str) else json.dumps(value)).encode()
        self.send_response(planned.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


cert = os.path.join(folder, "cert.pem")
key = os.path.join(folder, "key.pem")
if not os.path.exists(cert):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key + ".tmp", "-out", cert + ".tmp"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.rename(key + ".tmp", key)
    os.rename(cert + ".tmp", cert)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)

server = Server(("127.0.0.1", port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
