#!/usr/bin/env python3
"""Kills the real nolm-serve by SIGKILL at a random moment while it starts two
sessions at once, deletes a worktree session or takes a message with a
picture, starts it again, and counts what the next start left behind:
sessions listed whose log holds no user_message, worktrees or "worktree-"
branches that no session names and logs of sessions the index no longer
names, and picture copies that no log of their session names.

kills_during_session_writes.py BUILD_DIR [--cycles N] [--seed S] [--kinds K1,K2]

Each kind first runs once unkilled to learn how long it takes (a link's calls
from their sending, a delete until its clean-up is over); each cycle kills at
a moment drawn from 0 to 1.2 times that. Prints one line per kind and exits 1
when anything was left. Runs against the fake Claude Code in a scratch folder
of its own, which it removes.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kills_during_starts import Bed as StartsBed, SOURCE  # noqa: E402

WS_CLIENT = os.path.join(SOURCE, "tests", "server", "tools", "ws_client.py")


class Bed(StartsBed):
    def __init__(self, build, scratch):
        super().__init__(build, scratch)
        self.plans = 0

    # Worktree folders that no session names, read without the server.
    def stray_worktree_folders(self):
        folder = os.path.join(self.repo, ".claude", "worktrees")
        return set(os.listdir(folder)) - self.indexed_worktrees() if os.path.isdir(folder) else set()

    def indexed_worktrees(self):
        try:
            with open(os.path.join(self.home, "sessions", "index.json")) as f:
                return {s.get("worktreeName") for s in json.load(f)}
        except (OSError, ValueError):
            return set()

    def sessions(self):
        return json.loads(self.nolm_out("session", "ls", "--all", "--json"))

    def log_lines(self, session_id):
        path = os.path.join(self.home, "sessions", session_id + ".jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    # Sessions listed whose log holds no first message.
    def sessions_without_prompt(self):
        return {s["sessionId"] for s in self.sessions()
                if not any('"user_message"' in line for line in self.log_lines(s["sessionId"]))}

    # Logs and attachment folders that no entry names.
    def stray_logs(self):
        named = {s["sessionId"] for s in self.sessions()}
        logs = {n[:-len(".jsonl")] for n in os.listdir(os.path.join(self.home, "sessions"))
                if n.endswith(".jsonl")}
        return logs - named

    # Picture copies of the session that its log does not name.
    def stray_copies(self, session_id):
        folder = os.path.join(self.home, "attachments", session_id)
        text = "\n".join(self.log_lines(session_id))
        return {n for n in (os.listdir(folder) if os.path.isdir(folder) else []) if n not in text}

    # The commands sent together on one link, not waiting for their answers
    # when `wait` is false.
    def link(self, commands, wait=True):
        with open(os.path.join(self.home, "serve-port")) as f:
            port = f.read().split()[0]
        with open(os.path.join(self.home, "serve-token")) as f:
            token = f.read().strip()
        self.plans += 1
        path = os.path.join(self.scratch, "plan-%d.json" % self.plans)
        # Touched once the calls are sent: the kill's moment is drawn from
        # then, not from the client's own start.
        sent = path + ".sent"
        plan = [["send", json.dumps({"v": 1, "token": token})], ["recv", 2]]
        for i, (name, args) in enumerate(commands, 1):
            plan.append(["send", json.dumps({"id": i, "cmd": name, "args": args})])
        plan.append(["touch", sent])
        plan.append(["recv_answers", len(commands), 120])
        with open(path, "w") as f:
            json.dump(plan, f)
        run = subprocess.Popen(["/usr/bin/python3", WS_CLIENT, port, path], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        if wait:
            run.communicate(timeout=120)
            return run
        deadline = time.monotonic() + 60
        while not os.path.exists(sent) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        return run

    def wait_idle(self, session_id):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if all(s.get("status") != "in_progress" for s in self.sessions()
                   if s["sessionId"] == session_id):
                return
            time.sleep(0.05)

class Both:
    """Two runs as one, for the kinds that start two things at once."""

    def __init__(self, runs):
        self.runs = runs
        self.returncode = 0

    def communicate(self, timeout=None):
        for run in self.runs:
            run.communicate(timeout=timeout)
            self.returncode = self.returncode or run.returncode


def timed(bed, action, settled=None):
    begun = time.monotonic()
    run = action()
    # A link's calls are timed from their sending.
    if isinstance(run, subprocess.Popen) and run.args[1] == WS_CLIENT:
        begun = time.monotonic()
    run.communicate(timeout=120)
    # What goes on after the answer (a delete's clean-up) is timed too.
    deadline = time.monotonic() + 60
    while settled and not settled() and time.monotonic() < deadline:
        time.sleep(0.002)
    return time.monotonic() - begun


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=25)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--kinds", default="", help="comma-separated kinds to run (all when empty)")
    args = parser.parse_args()
    only = {k for k in args.kinds.split(",") if k}
    rng = random.Random(args.seed)
    scratch = tempfile.mkdtemp(prefix="nolm-kills-")
    failed = False
    bed = Bed(os.path.abspath(args.build), scratch)
    try:
        bed.start()
        picture = os.path.join(scratch, "shot.png")
        with open(picture, "wb") as f:
            f.write(b"a picture")
        looked_at = bed.nolm_out("session", "new", "--no-worktree", "Look at the shelf").split()[0]
        bed.wait_idle(looked_at)

        def made_to_delete():
            made = bed.nolm_out("session", "new", "--base", bed.base, "Work on the notes")
            session_id = made.split()[0]
            bed.wait_idle(session_id)
            return session_id

        def send_picture(_):
            return bed.link([("send_msg", {
                "sessionId": looked_at, "prompt": "And this one", "attachmentPaths": [picture],
                "harness": "claude_code", "model": "sonnet", "permissionMode": "manual",
                "cwd": bed.repo, "useWorktree": False, "isNewSession": False, "fast": False})],
                wait=False)

        # Each kind: what it does, what it acts on (made unkilled first), what
        # it left behind.
        kinds = {
            "two sessions": (lambda _: Both([bed.nolm("session", "new", "Sort shelf %d" % i)
                                             for i in range(2)]),
                             lambda: None, bed.sessions_without_prompt),
            "session delete": (lambda d: bed.link([("delete_session", {"sessionId": d})],
                                                  wait=False),
                               made_to_delete, lambda: bed.stray_worktrees() | bed.stray_logs()),
            "picture message": (send_picture, lambda: None, lambda: bed.stray_copies(looked_at)),
        }
        for kind, (action, given, left) in kinds.items():
            if only and kind not in only:
                continue
            first = given()
            settled = None
            if kind == "session delete":
                settled = lambda: not bed.stray_worktree_folders()
            window = timed(bed, lambda: action(first), settled)
            stray = set()
            for _ in range(args.cycles):
                run = action(given())
                time.sleep(rng.uniform(0, 1.2 * window))
                bed.kill()
                run.communicate(timeout=120)
                bed.start()
                stray |= left()
            print("%-16s %d kills (window %.0f ms): %d left behind"
                  % (kind, args.cycles, window * 1000, len(stray)))
            failed = failed or bool(stray)
    finally:
        bed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
