"""gh 2.23's pull-request operations for the fake GitHub host: what
"pr view", "pr merge", "pr ready" and "pr reopen" send, answered from the
host's pull requests with exactly the fields each document selects.

A pull request in state.json may script its answers:
  "mergeStateStatus": "CLEAN"|"BLOCKED"|"BEHIND"|"DIRTY"|...  (gh refuses
      BLOCKED, BEHIND and DIRTY itself, before any mutation)
  "mergeError": TEXT     the merge mutation fails with GitHub's error
  "mergesAnyway": true   with "mergeError": merged all the same
  "readyError", "reopenError": TEXT   the same for those mutations
A merge that goes through turns the pull request "MERGED"; ready clears
"isDraft"; reopen makes it "OPEN". The mutation's "mergeMethod" stays in
requests.jsonl with the rest of its body.
"""
import issues_graphql

# What gh 2.23 learns of the PullRequest type before "pr merge": no merge
# queue fields.
PR_FIELDS = ["additions", "assignees", "author", "autoMergeRequest", "baseRefName", "body",
             "changedFiles", "closed", "closedAt", "comments", "commits", "createdAt",
             "deletions", "files", "headRefName", "headRefOid", "headRepository",
             "headRepositoryOwner", "id", "isCrossRepository", "isDraft", "labels",
             "latestReviews", "maintainerCanModify", "mergeCommit", "mergeStateStatus",
             "mergeable", "mergedAt", "mergedBy", "milestone", "number", "potentialMergeCommit",
             "projectCards", "reactionGroups", "reviewDecision", "reviewRequests", "reviews",
             "state", "statusCheckRollup", "title", "updatedAt", "url"]

SCRIPT_KEYS = ("mergeError", "mergesAnyway", "readyError", "reopenError", "checks",
               "rollupState")

MUTATIONS = {
    "mergePullRequest": ("mergeError", lambda pr: pr.update(state="MERGED")),
    "markPullRequestReadyForReview": ("readyError", lambda pr: pr.update(isDraft=False)),
    "reopenPullRequest": ("reopenError", lambda pr: pr.update(state="OPEN")),
}


def node_of(host, repo, pr):
    owner = repo.split("/")[0]
    node = {"__typename": "PullRequest", "id": "PR_%d" % pr["number"],
            "url": "https://%s/%s/pull/%d" % (host, repo, pr["number"]),
            "title": "", "body": "", "isDraft": False, "isCrossRepository": False,
            "baseRefName": "main", "headRefOid": "0" * 40, "mergeStateStatus": "CLEAN",
            "mergeable": "MERGEABLE",
            "headRepositoryOwner": {"__typename": "User", "id": "O_1", "login": owner},
            "headRepository": {"id": "R_1", "name": repo.split("/")[1]}}
    node.update({k: v for k, v in pr.items() if k not in SCRIPT_KEYS})
    node["commits"] = {"nodes": [{"commit": {"oid": node["headRefOid"]}}]}
    return node


def select(value, selection):
    if value is None or selection is None:
        return value
    if isinstance(value, list):
        return [select(v, selection) for v in value]
    out = {}
    for item in selection:
        if item[0] == "inline":
            if value.get("__typename") == item[1]:
                out.update(select(value, item[2]))
            continue
        if item[0] != "field":
            continue
        _, alias, name, _, sub = item
        out[alias] = select(value.get(name), sub)
    return out


def by_number(st, host, query, variables, not_found):
    """gh's "PullRequestByNumber": the selected fields of the pull request,
    or GitHub's NOT_FOUND error."""
    owner, name = variables.get("owner", ""), variables.get("repo", "")
    repo = "%s/%s" % (owner, name)
    repos = st.get("repos", {})
    if repo not in repos:
        return not_found(owner, name)
    number = variables.get("pr_number")
    ops, _ = issues_graphql.Parser(query).document()
    repository = next(i for i in ops[0][1] if i[0] == "field" and i[2] == "repository")
    pull = next(i for i in repository[4] if i[0] == "field" and i[2] == "pullRequest")
    for pr in repos[repo].get("prs", []):
        if pr["number"] == number:
            return {"data": {"repository": {pull[1]: select(node_of(host, repo, pr), pull[4])}}}
    return {"data": {"repository": {"pullRequest": None}}, "errors": [{
        "type": "NOT_FOUND", "path": ["repository", "pullRequest"],
        "locations": [{"line": 4, "column": 4}],
        "message": "Could not resolve to a PullRequest with the number of %s." % number}]}


def mutate(st, host, query, variables, save_state):
    """One of the three mutations, by the pull request's id."""
    ops, _ = issues_graphql.Parser(query).document()
    field = next(i for i in ops[0][1] if i[0] == "field")
    script, change = MUTATIONS[field[2]]
    given = variables.get("input") or {}
    for repo, info in st.get("repos", {}).items():
        for pr in info.get("prs", []):
            if "PR_%d" % pr["number"] != given.get("pullRequestId"):
                continue
            if pr.get(script):
                if script == "mergeError" and pr.get("mergesAnyway"):
                    change(pr)
                    save_state(st)
                return {"data": {field[1]: None}, "errors": [{
                    "type": "UNPROCESSABLE", "path": [field[2]],
                    "locations": [{"line": 1, "column": 42}], "message": pr[script]}]}
            change(pr)
            save_state(st)
            payload = {"clientMutationId": None, "pullRequest": node_of(host, repo, pr)}
            return {"data": {field[1]: select(payload, field[4])}}
    return {"data": {field[1]: None}, "errors": [{
        "type": "NOT_FOUND", "path": [field[2]], "locations": [{"line": 1, "column": 42}],
        "message": "Could not resolve to a node with the global id of '%s'"
                   % given.get("pullRequestId", "")}]}


def detail(st, host, variables, not_found):
    """The program's detail query of one pull request."""
    owner, name = variables.get("owner", ""), variables.get("repo", "")
    repo = "%s/%s" % (owner, name)
    if repo not in st.get("repos", {}):
        return not_found(owner, name)
    for pr in st["repos"][repo].get("prs", []):
        if pr["number"] != variables.get("number"):
            continue
        return {"data": {"repository": {"pullRequest": {
            "body": pr.get("body", ""), "createdAt": pr.get("createdAt", ""),
            "author": pr.get("author"),
            "labels": {"nodes": pr.get("labels", [])},
            "reviewRequests": {"nodes": pr.get("reviewRequests", [])},
            "latestReviews": {"nodes": pr.get("latestReviews", [])}}}}}
    return {"data": {"repository": {"pullRequest": None}}, "errors": [{
        "type": "NOT_FOUND", "path": ["repository", "pullRequest"],
        "locations": [{"line": 3, "column": 38}],
        "message": "Could not resolve to a PullRequest with the number of %s."
                   % variables.get("number")}]}


def answer(st, host, body, save_state, not_found):
    """The answer to one of gh's pull-request documents, or None for another."""
    query = body.get("query", "")
    variables = body.get("variables") or {}
    if "query PullRequest_fields" in query:
        return {"data": {"PullRequest": {"fields": [{"name": n} for n in PR_FIELDS]}}}
    if "query PullRequestByNumber(" in query:
        return by_number(st, host, query, variables, not_found)
    if any(("mutation " + n) in query for n in
           ("PullRequestMerge", "PullRequestReadyForReview", "PullRequestReopen")):
        return mutate(st, host, query, variables, save_state)
    return None


def repo_rest(st, method, path):
    """REST "repos/{owner}/{name}" and the deletion of a head reference:
    (status, body), or None for another path."""
    prefix = "/api/v3/repos/"
    if not path.startswith(prefix):
        return None
    parts = path[len(prefix):].split("/", 2)
    if len(parts) < 2:
        return None
    repo = parts[0] + "/" + parts[1]
    info = st.get("repos", {}).get(repo)
    if method == "GET" and len(parts) == 2:
        if info is None or info.get("permissionsStatus") == 404:
            return 404, {"message": "Not Found",
                         "documentation_url": "https://docs.github.com/rest/repos/repos#get-a-repository"}
        if info.get("permissionsStatus") == 403:
            return 403, {"message": "Resource not accessible by integration",
                         "documentation_url": "https://docs.github.com/rest/repos/repos#get-a-repository"}
        permissions = info.get("permissions", {"admin": False, "maintain": False, "push": True,
                                               "triage": True, "pull": True})
        return 200, {"id": 1, "name": parts[1], "full_name": repo, "permissions": permissions}
    if method == "DELETE" and len(parts) == 3 and parts[2].startswith("git/refs/heads/"):
        if info is None:
            return 404, {"message": "Not Found"}
        return 204, ""
    return None
