#!/usr/bin/env python3
"""A stand-in for the sandbox tool `boat`, run through a small wrapper that
passes its own path first. What each command answers is in "{wrapper}.state"
(JSON, set by the test): {"info": {"exit": 0, "out": "...", "err": "...",
"sleep": 0, "then": {...}, "outLatin1": "..."}, "resume": {...}, "extend": {...}}; "then" is
merged into the state after the command ran. Every run appends its arguments,
joined by "|", to "{wrapper}.calls". It reads nothing else."""
import json
import os
import sys
import time


def main():
    wrapper = sys.argv[1]
    args = sys.argv[2:]
    with open(wrapper + ".calls", "a") as calls:
        calls.write("|".join(args) + "\n")
    if os.environ.get("BOAT_NO_UPDATE") != "1":
        sys.stderr.write("boat: would update itself\n")
        return 7
    if not args or args[-1] != "--json":
        sys.stderr.write("boat: only --json is spoken here\n")
        return 2
    with open(wrapper + ".state") as f:
        state = json.load(f)
    entry = state.get(args[0])
    if entry is None:
        sys.stderr.write("boat: unknown command " + args[0] + "\n")
        return 2
    if entry.get("sleep"):
        time.sleep(entry["sleep"])
    sys.stdout.write(entry.get("out", ""))
    sys.stdout.flush()
    # Bytes that are not UTF-8, each given as one character of "outLatin1".
    sys.stdout.buffer.write(entry.get("outLatin1", "").encode("latin-1"))
    sys.stderr.write(entry.get("err", ""))
    sys.stdout.flush()
    then = entry.get("then")
    if then:
        state.update(then)
        tmp = wrapper + ".state.tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, wrapper + ".state")
    return entry.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
