"""gh 2.23's issue operations for the fake GitHub host: a small GraphQL
executor (fields, aliases, arguments, variables, inline fragments and
named fragments) over the host's issues, so that each document is answered
with exactly the fields it selects.

A repository's "issues" in state.json are GitHub issues in a plain form:
  {"number": 5, "title": "...", "body": "...", "state": "OPEN"|"CLOSED",
   "stateReason": ..., "createdAt": ..., "updatedAt": ..., "author": "login",
   "assignees": ["login", ...], "labels": ["name", ...], "closedBy": [12, ...],
   "issueType": "Bug", "comments": [{"author": "login", "body": ..., "createdAt": ...}]}
Users are {"login": {"name": ...}} under state["users"]; labels
{"name": "color"} under the repository's "labels"; issue types
[{"name", "color", "isEnabled"}] under its "issueTypes" ("issueTypesUnknown": true answers
the issue-types query with "errors", as an older GitHub Enterprise does).
"""
import re

# What gh 2.23 learns of the Issue type before it asks for a list: no
# issueType, no closedByPullRequestsReferences.
ISSUE_FIELDS = ["assignees", "author", "body", "closed", "closedAt", "comments", "createdAt",
                "id", "labels", "milestone", "number", "projectCards", "reactionGroups", "state",
                "title", "updatedAt", "url"]

TOKEN = re.compile(r'\s*(\.\.\.|[{}():,!$=\[\]]|"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?|[A-Za-z_][A-Za-z0-9_]*)')


def tokens(text):
    out, at = [], 0
    text = text.rstrip()
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            raise ValueError("cannot read the document at %d" % at)
        out.append(m.group(1))
        at = m.end()
    return out


class Parser:
    def __init__(self, text):
        self.t = tokens(text)
        self.i = 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def take(self, want=None):
        tok = self.t[self.i]
        if want is not None and tok != want:
            raise ValueError("expected %s, found %s" % (want, tok))
        self.i += 1
        return tok

    def document(self):
        ops, fragments = [], {}
        while self.peek() is not None:
            if self.peek() == "fragment":
                self.take()
                name = self.take()
                self.take("on")
                self.take()
                fragments[name] = self.selection()
            else:
                kind = "query"
                if self.peek() in ("query", "mutation"):
                    kind = self.take()
                    if self.peek() not in ("{", "("):
                        self.take()
                    if self.peek() == "(":
                        depth = 0
                        while True:
                            tok = self.take()
                            depth += tok == "("
                            depth -= tok == ")"
                            if depth == 0:
                                break
                ops.append((kind, self.selection()))
        return ops, fragments

    def selection(self):
        self.take("{")
        out = []
        while self.peek() != "}":
            if self.peek() == ",":
                self.take()
                continue
            if self.peek() == "...":
                self.take()
                if self.peek() == "on":
                    self.take()
                    on = self.take()
                    out.append(("inline", on, self.selection()))
                else:
                    out.append(("spread", self.take()))
                continue
            name = self.take()
            alias = name
            if self.peek() == ":":
                self.take()
                name = self.take()
            args = {}
            if self.peek() == "(":
                self.take()
                while self.peek() != ")":
                    if self.peek() == ",":
                        self.take()
                        continue
                    key = self.take()
                    self.take(":")
                    args[key] = self.value()
                self.take(")")
            sub = self.selection() if self.peek() == "{" else None
            out.append(("field", alias, name, args, sub))
        self.take("}")
        return out

    def value(self):
        tok = self.take()
        if tok == "$":
            return ("var", self.take())
        if tok.startswith('"'):
            return tok[1:-1].encode().decode("unicode_escape")
        if tok == "[":
            items = []
            while self.peek() != "]":
                if self.peek() == ",":
                    self.take()
                    continue
                items.append(self.value())
            self.take("]")
            return items
        if tok == "{":
            obj = {}
            while self.peek() != "}":
                if self.peek() == ",":
                    self.take()
                    continue
                key = self.take()
                self.take(":")
                obj[key] = self.value()
            self.take("}")
            return obj
        if re.match(r"-?\d", tok):
            return float(tok) if "." in tok else int(tok)
        return {"true": True, "false": False, "null": None}.get(tok, tok)


def resolved(value, variables):
    if isinstance(value, tuple) and value[0] == "var":
        return variables.get(value[1])
    if isinstance(value, list):
        return [resolved(v, variables) for v in value]
    if isinstance(value, dict):
        return {k: resolved(v, variables) for k, v in value.items()}
    return value


class Host:
    def __init__(self, st, host, record_change):
        self.st = st
        self.host = host
        self.record_change = record_change
        self.errors = []

    # ------------------------------------------------------------ objects

    def user(self, login):
        if not login:
            return None
        info = self.st.get("users", {}).get(login, {})
        return {"__typename": "Bot" if login.endswith("[bot]") else "User", "login": login,
                "id": "U_" + login, "name": info.get("name", ""), "is_bot": login.endswith("[bot]")}

    def connection(self, items):
        return {"__kind": "connection", "items": items}

    def issue(self, repo, raw):
        colors = self.st["repos"][repo].get("labels", {})
        types = {t["name"]: t for t in self.st["repos"][repo].get("issueTypes", [])}
        comments = []
        for n, c in enumerate(raw.get("comments", [])):
            comments.append({"__typename": "IssueComment", "id": "IC_%d_%d" % (raw["number"], n),
                             "author": self.user(c.get("author")), "authorAssociation": "NONE",
                             "body": c.get("body", ""), "createdAt": c.get("createdAt", ""),
                             "includesCreatedEdit": False, "isMinimized": False,
                             "minimizedReason": "", "reactionGroups": [],
                             "url": "https://%s/%s/issues/%d#issuecomment-%d" % (
                                 self.host, repo, raw["number"], n + 1),
                             "viewerDidAuthor": False})
        kind = raw.get("issueType")
        return {
            "__typename": "Issue", "__raw": raw, "__repo": repo,
            "id": raw.get("id", "I_%s_%d" % (repo.replace("/", "_"), raw["number"])),
            "number": raw["number"], "title": raw.get("title", ""), "body": raw.get("body", ""),
            "url": "https://%s/%s/issues/%d" % (self.host, repo, raw["number"]),
            "state": raw.get("state", "OPEN"), "stateReason": raw.get("stateReason"),
            "closed": raw.get("state") == "CLOSED", "closedAt": None,
            "createdAt": raw.get("createdAt", ""), "updatedAt": raw.get("updatedAt", ""),
            "author": self.user(raw.get("author")),
            "assignees": self.connection([self.user(a) for a in raw.get("assignees", [])]),
            "labels": self.connection([{"__typename": "Label", "id": "L_" + l, "name": l,
                                        "color": colors.get(l, ""), "description": ""}
                                       for l in raw.get("labels", [])]),
            "comments": self.connection(comments),
            "closedByPullRequestsReferences": self.connection(
                [{"__typename": "PullRequest", "number": n} for n in raw.get("closedBy", [])]),
            "issueType": None if not kind else {"name": kind,
                                                "color": types.get(kind, {}).get("color", "GRAY")},
            "milestone": None, "projectCards": self.connection([]),
            "reactionGroups": [], "viewerDidAuthor": False,
        }

    def repository(self, owner, name):
        repo = "%s/%s" % (owner, name)
        if repo not in self.st.get("repos", {}):
            self.errors.append({"type": "NOT_FOUND", "path": ["repository"],
                                "message": "Could not resolve to a Repository with the name "
                                           "'%s'." % repo})
            return None
        info = self.st["repos"][repo]
        return {"__typename": "Repository", "__repo": repo, "id": "R_" + repo.replace("/", "_"),
                "name": name, "nameWithOwner": repo, "hasIssuesEnabled": True,
                "owner": {"login": owner}, "viewerPermission": "ADMIN",
                "issueTypes": self.connection([dict(t) for t in info.get("issueTypes", [])]),
                "labels": self.connection([{"name": k, "color": v, "id": "L_" + k,
                                            "description": ""}
                                           for k, v in info.get("labels", {}).items()])}

    def issues_of(self, repo):
        return [self.issue(repo, raw) for raw in self.st["repos"][repo].get("issues", [])]

    # ------------------------------------------------------------ fields

    def field(self, parent, name, args):
        if parent.get("__root"):
            if name == "repository":
                return self.repository(args.get("owner", ""), args.get("name", ""))
            if name == "viewer":
                return self.user(self.st.get("viewer", ""))
            if name == "__type":
                return {"fields": [{"name": f} for f in ISSUE_FIELDS]}
            if name == "search":
                return self.search(args)
            if name == "node":
                for repo in self.st.get("repos", {}):
                    for issue in self.issues_of(repo):
                        if issue["id"] == args.get("id"):
                            return issue
                return None
            if name in ("closeIssue", "reopenIssue"):
                return self.change(name, args.get("input") or {})
            raise KeyError(name)
        if parent.get("__typename") == "Repository":
            repo = parent["__repo"]
            if name in ("issue", "issueOrPullRequest"):
                for issue in self.issues_of(repo):
                    if issue["number"] == args.get("number"):
                        return issue
                return None
            if name == "issues":
                return self.listing(repo, args)
        return parent.get(name)

    def listing(self, repo, args):
        states = args.get("states") or ["OPEN"]  # the document's default
        states = states if isinstance(states, list) else [states]
        by = args.get("filterBy") or {}
        out = []
        for issue in self.issues_of(repo):
            raw = issue["__raw"]
            if issue["state"] not in states:
                continue
            if by.get("assignee") and by["assignee"] not in raw.get("assignees", []):
                continue
            if by.get("createdBy") and by["createdBy"] != raw.get("author"):
                continue
            if by.get("labels") and not set(by["labels"]) <= set(raw.get("labels", [])):
                continue
            out.append(issue)
        out.sort(key=lambda i: i["createdAt"], reverse=True)
        return self.connection(out[:args.get("first", 100)])

    def search(self, args):
        words = re.findall(r'(?:[^\s"]|"[^"]*")+', args.get("query", ""))
        viewer = self.st.get("viewer", "")
        repo, wanted = None, {}
        text = []
        for w in words:
            key, _, value = w.partition(":")
            value = value.strip('"')
            if key == "repo":
                repo = value
            elif key in ("state", "type", "author", "assignee", "label", "sort", "is"):
                wanted.setdefault(key, []).append(value)
            else:
                text.append(w.lower())
        out = []
        for issue in self.issues_of(repo) if repo in self.st.get("repos", {}) else []:
            raw = issue["__raw"]
            me = lambda v: viewer if v == "@me" else v
            if any(s.upper() != issue["state"] for s in wanted.get("state", [])):
                continue
            if any(t != raw.get("issueType") for t in wanted.get("type", []) if t != "issue"):
                continue
            if any(me(a) != raw.get("author") for a in wanted.get("author", [])):
                continue
            if any(me(a) not in raw.get("assignees", []) for a in wanted.get("assignee", [])):
                continue
            if any(l not in raw.get("labels", []) for l in wanted.get("label", [])):
                continue
            haystack = (raw.get("title", "") + " " + raw.get("body", "")).lower()
            if any(t not in haystack for t in text):
                continue
            out.append(issue)
        out.sort(key=lambda i: i["createdAt"], reverse="created-asc" not in wanted.get("sort", []))
        out = out[:args.get("last", args.get("first", 100))]
        result = self.connection(out)
        result["issueCount"] = len(out)
        return result

    def change(self, name, given):
        for repo, info in self.st.get("repos", {}).items():
            for raw in info.get("issues", []):
                issue = self.issue(repo, raw)
                if issue["id"] != given.get("issueId"):
                    continue
                if name == "closeIssue":
                    raw["state"], raw["stateReason"] = "CLOSED", given.get("stateReason")
                else:
                    raw["state"], raw["stateReason"] = "OPEN", None
                self.record_change(self.st)
                return {"issue": self.issue(repo, raw)}
        return None

    # ------------------------------------------------------------ execution

    def select(self, value, selection, fragments, variables):
        if value is None:
            return None
        if isinstance(value, dict) and value.get("__kind") == "connection":
            items = value["items"]
            value = {"nodes": items, "totalCount": len(items), "issueCount": value.get("issueCount", len(items)),
                     "edges": [{"node": i, "cursor": str(n)} for n, i in enumerate(items)],
                     "pageInfo": {"hasNextPage": False, "endCursor": None}}
        if isinstance(value, list):
            return [self.select(v, selection, fragments, variables) for v in value]
        if selection is None:
            return value
        out = {}
        self.fill(out, value, selection, fragments, variables)
        return out

    def fill(self, out, value, selection, fragments, variables):
        for item in selection:
            if item[0] == "spread":
                self.fill(out, value, fragments[item[1]], fragments, variables)
            elif item[0] == "inline":
                if value.get("__typename") == item[1]:
                    self.fill(out, value, item[2], fragments, variables)
            else:
                _, alias, name, args, sub = item
                args = resolved(args, variables)
                out[alias] = self.select(self.field(value, name, args), sub, fragments, variables)


def answer(st, host, body, record_change):
    """The answer to one of gh's issue documents, or None for another."""
    query = body.get("query", "")
    names = ("Issue_fields", "IssueList", "IssueSearch", "IssueByNumber", "CommentsForIssue",
             "IssueClose", "IssueReopen", "LabelList", "RepositoryLabelList")
    ours = ("issueTypes(first: 25)", "closedByPullRequestsReferences(first: 10)")
    if not any(re.search(r"\b(query|mutation)\s+%s\b" % n, query) for n in names) and \
            not any(o in query for o in ours):
        return None
    if "issueTypes(first: 25)" in query:
        v = body.get("variables") or {}
        info = st.get("repos", {}).get("%s/%s" % (v.get("owner"), v.get("name")), {})
        if info.get("issueTypesUnknown"):
            # An older GitHub Enterprise knows no issue types.
            return {"errors": [{"path": ["query", "repository", "issueTypes"],
                                "extensions": {"code": "undefinedField"},
                                "message": "Field 'issueTypes' doesn't exist on type "
                                           "'Repository'"}]}
    ops, fragments = Parser(query).document()
    kind, selection = ops[0]
    h = Host(st, host, record_change)
    data = {}
    h.fill(data, {"__root": True}, selection, fragments, body.get("variables") or {})
    return {"data": data, "errors": h.errors} if h.errors else {"data": data}
