#!/usr/bin/env python3
"""A fake of Linear's GraphQL API on 127.0.0.1 (plain http), for the
program's Linear client.

fake_linear.py FOLDER: listens on 127.0.0.1, writes its port to FOLDER/port
and appends every request to FOLDER/requests.jsonl: the method, path, the
"Authorization" and "Content-Type" headers, the document's name (below, or
null when it matches none byte for byte), the variables and the raw body.
It dies with its parent.

FOLDER/state.json, read at each request, scripts the answers:
  {"answers": {"viewer"|"list"|"by_id"|"by_key"|"update"|"filters": ANSWER},
   "default": ANSWER}
A "list" whose filter asks for settled states ({"state":{"type":{"in":…}}})
is answered by "list_settled" when that is scripted.
ANSWER: {"status": 200, "json": VALUE} or {"status": 502, "text": "..."},
optionally with "delay" (seconds before the answer) and "pad" (that many
bytes of blanks after the JSON); {"drop": true} closes the connection
without an answer. A document no known one matches is answered
400 with an "errors" list naming it unknown.
"""
import ctypes
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time

folder = sys.argv[1]
log_lock = threading.Lock()

ISSUE = ("  id identifier title url priority createdAt updatedAt{extra}\n"
         "  state{{id name type color}}\n"
         "  assignee{{name avatarUrl}}\n"
         "  creator{{name avatarUrl}}\n"
         "  labels(first:10){{nodes{{name color}}}}\n"
         "  attachments(first:20){{nodes{{url}}}}\n")
DETAIL = (ISSUE.format(extra=" description") +
          "  team{key states(first:50){nodes{id name type color position}}}\n"
          "  project{name}\n"
          "  comments(first:50){nodes{body createdAt url user{name avatarUrl}}}\n")

DOCUMENTS = {
    "\nquery{viewer{id name organization{name}}}\n": "viewer",
    ("\nquery($filter:IssueFilter,$first:Int!){\n"
     " issues(filter:$filter,first:$first,orderBy:createdAt){nodes{\n" + ISSUE.format(extra="") +
     "  team{key}\n"
     "  project{name}\n"
     " }}}\n"): "list",
    "\nquery($id:String!){\n issue(id:$id){\n" + DETAIL + " }}\n": "by_id",
    ("\nquery($key:String!,$number:Float!){\n"
     " issues(filter:{team:{key:{eq:$key}},number:{eq:$number}},first:1){nodes{\n" + DETAIL +
     " }}}\n"): "by_key",
    ("\nmutation($id:String!,$input:IssueUpdateInput!){\n"
     " issueUpdate(id:$id,input:$input){success}}\n"): "update",
    ("\nquery{\n"
     " teams(first:100){nodes{id key name states(first:50){nodes{id name type color position}}}}\n"
     " projects(first:100){nodes{id name}}}\n"): "filters",
}


def record(entry):
    with log_lock:
        with open(os.path.join(folder, "requests.jsonl"), "a") as out:
            out.write(json.dumps(entry) + "\n")


def state():
    try:
        with open(os.path.join(folder, "state.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        size = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(size).decode("utf-8", "replace") if size else ""
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        query = body.get("query") if isinstance(body, dict) else None
        kind = DOCUMENTS.get(query) if isinstance(query, str) else None
        record({"method": self.command, "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "contentType": self.headers.get("Content-Type"),
                "headers": sorted(k.lower() for k in self.headers.keys()),
                "document": kind, "variables": body.get("variables") if isinstance(body, dict) else None,
                "raw": raw})
        st = state()
        variables = body.get("variables") if isinstance(body, dict) else None
        state_filter = (((variables or {}).get("filter") or {}).get("state") or {}).get("type") or {}
        if kind == "list" and "in" in state_filter and "list_settled" in st.get("answers", {}):
            kind = "list_settled"
        if kind is None:
            answer = {"status": 400, "json": {"errors": [{"message": "unknown document"}]}}
        else:
            answer = st.get("answers", {}).get(kind) or st.get("default") or {
                "status": 200, "json": {"data": None}}
        time.sleep(answer.get("delay", 0))
        if answer.get("drop"):
            self.close_connection = True
            return
        if "json" in answer:
            data = json.dumps(answer["json"]).encode() + b" " * answer.get("pad", 0)
            kind_header = "application/json"
        else:
            data = answer.get("text", "").encode()
            kind_header = "text/html"
        try:
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", kind_header)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

server = Server(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
