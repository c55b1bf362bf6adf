#!/usr/bin/env python3
"""A fake account site on 127.0.0.1 for the sign-in tests.

fake_account_site.py FOLDER: writes its port to FOLDER/port, answers
"POST /api/app/token" with FOLDER/token.json ({"status": n, "body": value})
as it stands at each request, answers "DELETE /api/app/me" with 204, and
appends every request to FOLDER/requests.jsonl as one JSON line (method,
path, authorization header, body).
"""
import http.server
import json
import os
import sys

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body):
        with open(os.path.join(folder, "requests.jsonl"), "a") as out:
            out.write(json.dumps({"method": self.command, "path": self.path,
                                  "authorization": self.headers.get("Authorization"),
                                  "body": body}) + "\n")

    def read_body(self):
        size = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(size).decode() if size else ""

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        if self.path != "/api/app/token":
            return self.answer(404, "{}")
        with open(os.path.join(folder, "token.json")) as plan:
            planned = json.load(plan)
        text = planned["body"] if isinstance(planned["body"], str) else json.dumps(planned["body"])
        self.answer(planned["status"], text)

    def do_DELETE(self):
        self.record(self.read_body())
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
