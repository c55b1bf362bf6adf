#!/usr/bin/env python3
"""A fake GitHub Enterprise host "ghe.test" behind an HTTPS proxy on 127.0.0.1,
for driving the real gh offline.

fake_github.py FOLDER: makes FOLDER/cert.pem (a self-signed certificate for
ghe.test, for SSL_CERT_FILE), listens on 127.0.0.1 and writes its port to
FOLDER/port. gh reaches it with GH_HOST=ghe.test and
HTTPS_PROXY=http://127.0.0.1:PORT: "CONNECT ghe.test:443" is answered with TLS
inside the tunnel; any other CONNECT is refused. Every CONNECT and request is
appended to FOLDER/requests.jsonl. It dies with its parent.

FOLDER/state.json, read at each request:
  {"token": "...",                      # GH_ENTERPRISE_TOKEN; else 401
   "viewer": "ann", "organizations": ["acme"],
   "repos": {"owner/name": {"ownerType": "Organization"|"User",
                            "prs": [PR, ...]}},
   "answers": {"branch"|"marks"|"search"|"detail": TEXT}}  # sent as is
A repository's "permissions" (GitHub's object, or null) answers REST
"repos/{owner}/{name}"; "permissionsStatus" 403 or 404 refuses it. A DELETE
of "repos/{owner}/{name}/git/refs/heads/..." answers 204. gh's pull-request
views and mutations are answered by pulls_graphql.py.
A repository's "issues", "labels" and "issueTypes" and the host's "users"
serve gh's issue operations (issues_graphql.py).
Bare repositories at FOLDER/git/{owner}/{name}.git are served to git over
smart HTTP at https://ghe.test/{owner}/{name}.git (git http-backend), so
fetches and clones of the host work; those requests need no token.
A PR holds GitHub's members (number, title, state, isDraft, headRefName,
createdAt, updatedAt, comments, reviews, reviewThreads as lists of nodes,
checks as rollup contexts, rollupState, ...); the documents below are
answered by selecting from them as GitHub would. Documents are matched byte
for byte with the program's query texts; gh's own "PullRequestByNumber" of
"gh pr view" is answered with the fields it names.
"""
import ctypes
import http.server
import json
import os
import re
import signal
import socketserver
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import issues_graphql  # noqa: E402
import pulls_graphql  # noqa: E402

folder = sys.argv[1]
HOST = "ghe.test"
log_lock = threading.Lock()

LISTING = ("title updatedAt additions deletions isCrossRepository viewerDidAuthor "
           "viewerLatestReviewRequest{id} author{login avatarUrl} comments{totalCount} "
           "reviewThreads{totalCount}")

BRANCH = (
    "\nquery($owner:String!,$repo:String!,$branch:String!){\n"
    " repository(owner:$owner,name:$repo){\n"
    "  open: pullRequests(headRefName:$branch,states:OPEN,first:5,orderBy:{field:CREATED_AT,direction:DESC}){nodes{...pr}}\n"
    "  settled: pullRequests(headRefName:$branch,states:[MERGED,CLOSED],first:2,orderBy:{field:CREATED_AT,direction:DESC}){nodes{...pr}}\n"
    " }}\n"
    "fragment pr on PullRequest{\n"
    " number title url state isDraft baseRefName headRefName headRef{name} isCrossRepository mergeable mergeStateStatus reviewDecision updatedAt\n"
    " additions deletions changedFiles\n"
    " author{login avatarUrl}\n"
    " comments(first:50){nodes{id author{login avatarUrl} body createdAt url}}\n"
    " reviews(first:50){nodes{id url author{login avatarUrl} body submittedAt state}}\n"
    " reviewThreads(first:30){nodes{isResolved path line comments(first:50){nodes{id author{login avatarUrl} body createdAt url pullRequestReview{id}}}}}\n"
    " commits(last:1){nodes{commit{statusCheckRollup{contexts(first:50){nodes{\n"
    "   __typename\n"
    "   ... on StatusContext{context state targetUrl avatarUrl}\n"
    "   ... on CheckRun{name status conclusion detailsUrl checkSuite{workflowRun{workflow{name}} app{logoUrl}}}\n"
    " }}}}}}\n"
    "}\n")

MARKS = (
    "\nquery($owner:String!,$repo:String!){\n"
    " repository(owner:$owner,name:$repo){\n"
    "  open: pullRequests(states:OPEN,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{\n"
    "   number url headRefName headRefOid isDraft mergeable mergeStateStatus reviewDecision $LISTING\n"
    "   commits(last:1){nodes{commit{statusCheckRollup{state contexts{totalCount}}}}}\n"
    "  }}\n"
    "  merged: pullRequests(states:MERGED,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{\n"
    "   number url headRefName isDraft\n"
    "  }}\n"
    " }}\n")

SEARCH = (
    "\nquery($q:String!){\n"
    " viewer{login organizations(first:50){nodes{login}}}\n"
    " search(query:$q,type:ISSUE,first:100){nodes{... on PullRequest{\n"
    "  number url headRefName headRefOid isDraft mergeable mergeStateStatus reviewDecision $LISTING\n"
    "  repository{nameWithOwner owner{__typename}}\n"
    "  commits(last:1){nodes{commit{statusCheckRollup{state contexts{totalCount}}}}}\n"
    " }}}\n"
    "}")

DETAIL = (
    "\nquery($owner:String!,$repo:String!,$number:Int!){\n"
    " repository(owner:$owner,name:$repo){pullRequest(number:$number){\n"
    "  body createdAt author{login avatarUrl}\n"
    "  labels(first:20){nodes{name color}}\n"
    "  reviewRequests(first:20){nodes{requestedReviewer{__typename\n"
    "   ... on User{login avatarUrl} ... on Bot{login avatarUrl} ... on Mannequin{login avatarUrl}"
    " ... on Team{name avatarUrl}}}}\n"
    "  latestReviews(first:20){nodes{state author{login avatarUrl}}}\n"
    " }}}\n")

DOCUMENTS = {
    BRANCH: ("branch", False),
    DETAIL: ("detail", False),
    MARKS.replace("$LISTING", ""): ("marks", False),
    MARKS.replace("$LISTING", LISTING): ("marks", True),
    SEARCH.replace("$LISTING", LISTING): ("search", True),
}


def record(entry):
    with log_lock:
        with open(os.path.join(folder, "requests.jsonl"), "a") as out:
            out.write(json.dumps(entry) + "\n")


def state():
    with open(os.path.join(folder, "state.json")) as f:
        return json.load(f)


def save_state(st):
    # A temporary file of this writer's own: the test writes the state too, and
    # two writers of one temporary file interleave their texts.
    tmp = os.path.join(folder, "state.json.%d.%d.tmp" % (os.getpid(), threading.get_ident()))
    with open(tmp, "w") as out:
        json.dump(st, out)
    os.rename(tmp, os.path.join(folder, "state.json"))


def url_of(repo, pr):
    return "https://%s/%s/pull/%d" % (HOST, repo, pr["number"])


def rollup_marks(pr):
    if "rollupState" not in pr and not pr.get("checks"):
        return {"nodes": [{"commit": {"statusCheckRollup": None}}]}
    return {"nodes": [{"commit": {"statusCheckRollup": {
        "state": pr.get("rollupState"), "contexts": {"totalCount": len(pr.get("checks", []))}}}}]}


def mark_node(repo, pr, listing):
    node = {"number": pr["number"], "url": url_of(repo, pr), "headRefName": pr["headRefName"],
            "headRefOid": pr.get("headRefOid", "0" * 40), "isDraft": pr.get("isDraft", False),
            "mergeable": pr.get("mergeable", "MERGEABLE"),
            "mergeStateStatus": pr.get("mergeStateStatus", "CLEAN"),
            "reviewDecision": pr.get("reviewDecision"), "commits": rollup_marks(pr)}
    if listing:
        node.update({
            "title": pr.get("title", ""), "updatedAt": pr.get("updatedAt", ""),
            "additions": pr.get("additions", 0), "deletions": pr.get("deletions", 0),
            "isCrossRepository": pr.get("isCrossRepository", False),
            "viewerDidAuthor": pr.get("viewerDidAuthor", False),
            "viewerLatestReviewRequest": pr.get("viewerLatestReviewRequest"),
            "author": pr.get("author"),
            "comments": {"totalCount": len(pr.get("comments", []))},
            "reviewThreads": {"totalCount": len(pr.get("reviewThreads", []))}})
    return node


def full_node(repo, pr):
    checks = pr.get("checks")
    return {
        "number": pr["number"], "title": pr.get("title", ""), "url": url_of(repo, pr),
        "state": pr["state"], "isDraft": pr.get("isDraft", False),
        "baseRefName": pr.get("baseRefName", "main"), "headRefName": pr["headRefName"],
        "headRef": pr.get("headRef", {"name": pr["headRefName"]}),
        "isCrossRepository": pr.get("isCrossRepository", False),
        "mergeable": pr.get("mergeable", "MERGEABLE"),
        "mergeStateStatus": pr.get("mergeStateStatus", "CLEAN"),
        "reviewDecision": pr.get("reviewDecision"), "updatedAt": pr.get("updatedAt", ""),
        "additions": pr.get("additions", 0), "deletions": pr.get("deletions", 0),
        "changedFiles": pr.get("changedFiles", 0), "author": pr.get("author"),
        "comments": {"nodes": pr.get("comments", [])},
        "reviews": {"nodes": pr.get("reviews", [])},
        "reviewThreads": {"nodes": [
            {"isResolved": t.get("isResolved", False), "path": t.get("path"), "line": t.get("line"),
             "comments": {"nodes": t.get("comments", [])}} for t in pr.get("reviewThreads", [])]},
        "commits": {"nodes": [{"commit": {"statusCheckRollup":
                                          None if checks is None else {"contexts": {"nodes": checks}}}}]},
    }


def not_found(owner, name):
    return {"data": {"repository": None}, "errors": [{
        "type": "NOT_FOUND", "path": ["repository"], "locations": [{"line": 2, "column": 2}],
        "message": "Could not resolve to a Repository with the name '%s/%s'." % (owner, name)}]}


def newest(prs, key):
    return sorted(prs, key=lambda p: p.get(key, ""), reverse=True)


def answer_graphql(st, body):
    query = body.get("query", "")
    variables = body.get("variables") or {}
    repos = st.get("repos", {})
    if "RepositoryInfo" in query:
        owner, name = variables.get("owner", ""), variables.get("name", "")
        if "%s/%s" % (owner, name) not in repos:
            return not_found(owner, name)
        return {"data": {"repository": {
            "id": "R_1", "name": name, "owner": {"id": "O_1", "login": owner},
            "nameWithOwner": "%s/%s" % (owner, name), "url": "https://%s/%s/%s" % (HOST, owner, name),
            "isPrivate": False, "hasIssuesEnabled": True, "viewerPermission": "ADMIN",
            "defaultBranchRef": {"name": "main"}, "parent": None, "mergeCommitAllowed": True,
            "rebaseMergeAllowed": True, "squashMergeAllowed": True}}}
    pull_answer = pulls_graphql.answer(st, HOST, body, save_state, not_found)
    if pull_answer is not None:
        return pull_answer
    issue_answer = issues_graphql.answer(st, HOST, body, save_state)
    if issue_answer is not None:
        return issue_answer
    kind, listing = DOCUMENTS.get(query, (None, False))
    if kind is None:
        return {"errors": [{"message": "fake GitHub: unknown document"}]}
    if kind in st.get("answers", {}):
        return st["answers"][kind]
    if kind == "search":
        return search(st, variables.get("q", ""))
    if kind == "detail":
        return pulls_graphql.detail(st, HOST, variables, not_found)
    owner, name = variables.get("owner", ""), variables.get("repo", "")
    repo = "%s/%s" % (owner, name)
    if repo not in repos:
        return not_found(owner, name)
    prs = repos[repo].get("prs", [])
    if kind == "branch":
        branch = variables.get("branch")
        mine = [p for p in prs if p["headRefName"] == branch]
        return {"data": {"repository": {
            "open": {"nodes": [full_node(repo, p) for p in newest(
                [p for p in mine if p["state"] == "OPEN"], "createdAt")[:5]]},
            "settled": {"nodes": [full_node(repo, p) for p in newest(
                [p for p in mine if p["state"] in ("MERGED", "CLOSED")], "createdAt")[:2]]}}}}
    return {"data": {"repository": {
        "open": {"nodes": [mark_node(repo, p, listing) for p in newest(
            [p for p in prs if p["state"] == "OPEN"], "updatedAt")[:100]]},
        "merged": {"nodes": [{"number": p["number"], "url": url_of(repo, p),
                              "headRefName": p["headRefName"], "isDraft": p.get("isDraft", False)}
                             for p in newest([p for p in prs if p["state"] == "MERGED"],
                                             "updatedAt")[:100]]}}}}


def search(st, q):
    viewer = st.get("viewer", "")
    words = q.split(" ")
    hits = []
    for repo, info in st.get("repos", {}).items():
        owner = repo.split("/")[0]
        for word in words:
            if (word.startswith("org:") or word.startswith("user:")) and \
                    word.split(":", 1)[1].lower() != owner.lower():
                break
        else:
            for p in info.get("prs", []):
                if p["state"] != "OPEN":
                    continue
                author = (p.get("author") or {}).get("login")
                if "author:@me" in words and author != viewer:
                    continue
                if "review-requested:@me" in words and not p.get("viewerLatestReviewRequest"):
                    continue
                node = mark_node(repo, p, True)
                node["repository"] = {"nameWithOwner": repo,
                                      "owner": {"__typename": info.get("ownerType", "User")}}
                hits.append(node)
    hits.sort(key=lambda n: n["updatedAt"], reverse=True)
    return {"data": {"viewer": {"login": viewer, "organizations": {
        "nodes": [{"login": o} for o in st.get("organizations", [])]}},
        "search": {"nodes": st.get("issueHits", []) + hits}}}


class Inner(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, payload):
        data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
        self.send_response(status)
        if status == 204:
            self.end_headers()
            return
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve_git(self):
        path, _, query = self.path.partition("?")
        size = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(size) if size else b""
        record({"method": self.command, "host": self.headers.get("Host"), "path": self.path, "git": True})
        env = {"PATH": os.environ.get("PATH", ""), "GIT_PROJECT_ROOT": os.path.join(folder, "git"),
               "GIT_HTTP_EXPORT_ALL": "1", "REQUEST_METHOD": self.command, "PATH_INFO": path,
               "QUERY_STRING": query, "CONTENT_TYPE": self.headers.get("Content-Type") or "",
               "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
               "HTTP_CONTENT_ENCODING": self.headers.get("Content-Encoding") or "",
               "GIT_PROTOCOL": self.headers.get("Git-Protocol") or ""}
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split(" ")[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)

    def handle_any(self):
        if re.match(r"^/[^/]+/[^/]+\.git/(info/refs|git-upload-pack|HEAD)", self.path):
            return self.serve_git()
        size = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(size).decode() if size else ""
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {"unreadable": raw}
        st = state()
        auth = self.headers.get("Authorization") or ""
        record({"method": self.command, "host": self.headers.get("Host"), "path": self.path,
                "authorized": auth == "token " + st.get("token", ""), "body": body})
        if auth != "token " + st.get("token", ""):
            return self.send(401, {"message": "Bad credentials",
                                   "documentation_url": "https://docs.github.com/rest"})
        if self.command == "POST" and self.path == "/api/graphql":
            answer = answer_graphql(st, body)
            return self.send(200, answer if isinstance(answer, str) else json.dumps(answer))
        if self.command == "GET" and self.path == "/api/v3/user":
            viewer = st.get("viewer", "")
            return self.send(200, {"login": viewer, "id": 1,
                                   "name": st.get("users", {}).get(viewer, {}).get("name")})
        rest = pulls_graphql.repo_rest(st, self.command, self.path)
        if rest is not None:
            return self.send(*rest)
        return self.send(404, {"message": "Not Found"})

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


class Proxy(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").strip()
        while True:
            header = self.rfile.readline()
            if header in (b"\r\n", b"\n", b""):
                break
        parts = line.split(" ")
        if len(parts) < 2 or parts[0] != "CONNECT":
            record({"proxy": line, "refused": True})
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        if target != HOST + ":443":
            record({"connect": target, "refused": True})
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        record({"connect": target})
        self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        self.wfile.flush()
        try:
            tls = context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        Inner(tls, self.client_address, self.server)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    sys.exit(0)

cert = os.path.join(folder, "cert.pem")
key = os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST,
                "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)

server = Server(("127.0.0.1", 0), Proxy)
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
