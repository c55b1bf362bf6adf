#!/usr/bin/env python3
"""The fake gh's "pr list" and "pr view": canned pull requests from the JSON
array in $FAKE_GH_PRS (GitHub's field names; newest first). "pr list" keeps
those whose headRefName is --head (or --head=) and whose state fits --state
(open: OPEN; closed: CLOSED or MERGED; all), and, with --repo owner/name
(or --repo=), whose url is of that repository, at most --limit; "pr view N"
prints the one numbered N."""
import json
import os
import sys


def main():
    args = sys.argv[1:]
    path = os.environ.get("FAKE_GH_PRS")
    prs = []
    if path and os.path.exists(path):
        with open(path) as f:
            prs = json.load(f)
    if args[:2] == ["pr", "view"]:
        number = int(args[2])
        for pr in prs:
            if pr.get("number") == number:
                print(json.dumps(pr))
                return 0
        sys.stderr.write("no pull requests found for %d\n" % number)
        return 1
    head, state, limit, repo = None, "open", 30, None
    i = 2
    while i < len(args):
        a = args[i]
        if a.startswith("--head="):
            head = a[len("--head="):]
        elif a == "--head":
            i += 1
            head = args[i]
        elif a.startswith("--state="):
            state = a[len("--state="):]
        elif a == "--state":
            i += 1
            state = args[i]
        elif a == "--limit":
            i += 1
            limit = int(args[i])
        elif a.startswith("--repo="):
            repo = a[len("--repo="):]
        elif a == "--repo":
            i += 1
            repo = args[i]
        elif a == "--json":
            i += 1
        i += 1
    states = {"open": {"OPEN"}, "closed": {"CLOSED", "MERGED"},
              "merged": {"MERGED"}, "all": {"OPEN", "CLOSED", "MERGED"}}[state]
    out = [pr for pr in prs
           if (head is None or pr.get("headRefName") == head) and pr.get("state") in states
           and (repo is None or ("/" + repo + "/pull/") in pr.get("url", ""))]
    print(json.dumps(out[:limit]))
    return 0


sys.exit(main())
