#!/usr/bin/env python3
"""Kills the real nolm-serve by SIGKILL at a random moment while it makes a
worktree session, a bot, or starts a draft, removes a bot, or adds or removes
a machine, starts it again, and counts what the next start left behind:
worktrees or "worktree-" branches that no session names, bot folders that
"bots.json" does not list, listed bots whose history has no first commit,
machine tokens ("server:<id>" in "credentials.json") that no entry of
"servers.json" names, drafts lost (neither listed nor in a session's log),
drafts listed twice (listed and also started), and lesson commits in a bot's
folder (a chat turn that adds a rule to its AGENTS.md) that no "learned"
event of a session's log names. The machine added is the
server itself, by an address of its own ("localhost" and the port), so the
add needs no second server.

kills_during_starts.py BUILD_DIR [--cycles N] [--seed S]

Each kind first runs once unkilled to learn how long it takes; each cycle
kills at a moment drawn from 0 to 1.2 times that. Prints one line per kind
and exits 1 when anything was left or lost. Runs against the fake Claude Code
in a scratch folder of its own, which it removes.
"""
import argparse
import fcntl
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE_CLAUDE = os.path.join(SOURCE, "tests", "peers", "fake_claude")


class Bed:
    def __init__(self, build, scratch):
        self.build = build
        self.scratch = scratch
        self.home = os.path.join(scratch, "home")
        self.repo = os.path.join(scratch, "project")
        self.server = None
        self.runs = 0
        empty = os.path.join(scratch, "no-programs")
        os.makedirs(empty)
        self.env = dict(os.environ)
        self.env.update({
            "NOLM_HOME": self.home,
            "HOME": scratch,
            "TMPDIR": scratch,
            "PATH": FAKE_CLAUDE + ":" + os.path.join(build, "src") + ":/usr/bin:/bin",
            "NOLM_SYSTEM_PROGRAMS": empty,
            "NOLM_NO_ANALYTICS": "1",
        })
        self.env.pop("NOLM_ENDPOINT", None)
        self.env.pop("NOLM_SESSION_ID", None)
        origin = os.path.join(scratch, "origin.git")
        seed = os.path.join(scratch, "seed")
        self.git(scratch, "init", "-q", "--bare", "-b", "main", origin)
        self.git(scratch, "init", "-q", "-b", "main", seed)
        with open(os.path.join(seed, "README"), "w") as f:
            f.write("hello\n")
        self.git(seed, "add", "README")
        self.git(seed, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first")
        self.git(seed, "push", "-q", origin, "main")
        self.git(scratch, "clone", "-q", origin, self.repo)
        self.base = self.git(self.repo, "rev-parse", "HEAD").strip()
        # The first bot is made already: each bot asked for is the one cut.
        os.makedirs(os.path.join(self.home, "bots"))
        open(os.path.join(self.home, "bots", ".nolm-bot-made"), "w").close()

    def git(self, cwd, *args):
        return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                              text=True).stdout

    # A child that the killed server was forking holds its lock until it
    # execs or ends.
    def wait_lock_free(self):
        path = os.path.join(self.home, "serve.lock")
        deadline = time.monotonic() + 60
        while os.path.exists(path) and time.monotonic() < deadline:
            with open(path, "rb") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return
                except BlockingIOError:
                    time.sleep(0.02)

    def start(self):
        self.wait_lock_free()
        self.runs += 1
        log = os.path.join(self.scratch, "server-%d.err" % self.runs)
        err = open(log, "wb")
        self.server = subprocess.Popen([os.path.join(self.build, "src", "nolm-serve")],
                                       env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err,
                                       start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                if b"listening on" in f.read():
                    return
            if self.server.poll() is not None:
                break
            time.sleep(0.02)
        with open(log, errors="replace") as f:
            raise SystemExit("nolm-serve did not start: " + f.read()[-2000:])

    def kill(self):
        os.kill(self.server.pid, signal.SIGKILL)
        self.server.wait()

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    # With `stdin`, the file that stands for the client's standard input.
    def nolm(self, *args, stdin=None):
        with open(stdin or os.devnull, "rb") as given:
            return subprocess.Popen([os.path.join(self.build, "src", "nolm"), *args],
                                    cwd=self.repo, env=self.env, stdin=given,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    # `machine add` of the server itself, its token piped in.
    def add_self(self, name):
        with open(os.path.join(self.home, "serve-port")) as f:
            port = f.readline().strip()
        return self.nolm("machine", "add", name, "ws://localhost:" + port,
                         stdin=os.path.join(self.home, "serve-token"))

    def nolm_out(self, *args):
        run = self.nolm(*args)
        out, err = run.communicate(timeout=120)
        if run.returncode != 0:
            raise SystemExit("nolm %s: %s" % (" ".join(args), err))
        return out

    # What the next start left that no record names.
    def stray_worktrees(self):
        named = {s.get("worktreeName") for s in
                 json.loads(self.nolm_out("session", "ls", "--all", "--json"))}
        folder = os.path.join(self.repo, ".claude", "worktrees")
        folders = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        branches = set(self.git(self.repo, "for-each-ref", "--format=%(refname:short)",
                                "refs/heads/worktree-*").split())
        return (folders - named) | (branches - {"worktree-%s" % n for n in named if n})

    def stray_bot_folders(self):
        with open(os.path.join(self.home, "bots.json")) as f:
            text = f.read()
        listed = {os.path.basename(b["path"]) for b in json.loads(text)} if text.strip() else set()
        folder = os.path.join(self.home, "bots")
        return {n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n))} - listed

    def read_json(self, name, default):
        path = os.path.join(self.home, name)
        if not os.path.exists(path):
            return default
        with open(path) as f:
            text = f.read()
        return json.loads(text) if text.strip() else default

    def stray_tokens(self):
        listed = {"server:" + m["id"] for m in self.read_json("servers.json", [])}
        return {k for k in self.read_json("credentials.json", {})
                if k.startswith("server:") and k not in listed}

    def learned_commits(self):
        named = set()
        for log in glob.glob(os.path.join(self.home, "sessions", "*.jsonl")):
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if '"learned"' not in line:
                        continue
                    payload = json.loads(line).get("payload", {})
                    if payload.get("type") == "learned":
                        named.add(payload["commit"])
        return named

    # The commits of the bot's folder that change its AGENTS.md after the
    # first, less those a "learned" event names.
    def uncarded_lessons(self, folder):
        commits = self.git(folder, "log", "--format=%H", "--", "AGENTS.md").split()[:-1]
        return set(commits) - self.learned_commits()

    def bots_without_history(self):
        missing = set()
        for bot in self.read_json("bots.json", []):
            head = subprocess.run(["git", "rev-parse", "--verify", "-q", "HEAD"],
                                  cwd=bot["path"], capture_output=True)
            if head.returncode != 0:
                missing.add(bot["id"])
        return missing

    def prompt_fate(self, prompt):
        listed = [d for d in json.loads(self.nolm_out("draft", "ls", "--json"))
                  if d["prompt"] == prompt]
        started = False
        for log in glob.glob(os.path.join(self.home, "sessions", "*.jsonl")):
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if prompt in line and '"user_message"' in line:
                        started = True
        return len(listed), started


def timed(bed, action, lesson=False):
    begun = time.monotonic()
    told = len(bed.learned_commits())
    run = action()
    run.communicate(timeout=120)
    # A message's turn, and its card, come after the client's answer.
    deadline = time.monotonic() + 60
    while lesson and len(bed.learned_commits()) == told and time.monotonic() < deadline:
        time.sleep(0.01)
    return time.monotonic() - begun


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=25)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    scratch = tempfile.mkdtemp(prefix="nolm-kills-")
    failed = False
    bed = Bed(os.path.abspath(args.build), scratch)
    try:
        bed.start()
        drafts = iter(range(10**6))

        def new_draft():
            prompt = "Tidy the notes, draft %d" % next(drafts)
            draft = bed.nolm_out("draft", "new", prompt).split()[0]
            return prompt, draft

        names = iter(range(10**6))

        def new_bot():
            name = "Gone %d" % next(names)
            bed.nolm_out("bot", "new", name)
            return name

        def new_machine():
            name = "m%d" % next(names)
            run = bed.add_self(name)
            out, err = run.communicate(timeout=120)
            if run.returncode != 0:
                raise SystemExit("nolm machine add: " + err)
            return name

        kinds = {
            "worktree session": lambda _: bed.nolm("session", "new", "--base", bed.base,
                                                   "Work on the notes"),
            "bot": lambda _: bed.nolm("bot", "new", "Scout %d" % rng.randrange(10**9)),
            "draft start": lambda d: bed.nolm("draft", "start", d[1]),
            "bot rm": lambda name: bed.nolm("bot", "rm", name),
            "machine add": lambda _: bed.add_self("m%d" % next(names)),
            "machine rm": lambda name: bed.nolm("machine", "rm", name),
            "lesson": lambda n: bed.nolm("bot", "send", "Learner",
                                         "run echo '- Rule %d.' >> AGENTS.md" % n),
        }
        # What each kind acts on, made unkilled first.
        learner = []

        def new_rule():
            if not learner:
                bed.nolm_out("bot", "new", "Learner")
                learner.extend(b["path"] for b in bed.read_json("bots.json", [])
                               if b["name"] == "Learner")
            return next(names)

        made = {"draft start": new_draft, "bot rm": new_bot, "machine rm": new_machine,
                "lesson": new_rule}

        def prepare(kind):
            if kind == "machine add":
                # Each add is of a new entry: the last one's goes first.
                for m in bed.read_json("servers.json", []):
                    bed.nolm_out("machine", "rm", m["id"])
            return made[kind]() if kind in made else None

        for kind, action in kinds.items():
            first = prepare(kind)
            window = timed(bed, lambda: action(first), kind == "lesson")
            cut = lost = twice = 0
            stray = set()
            for _ in range(args.cycles):
                draft = prepare(kind)
                run = action(draft)
                time.sleep(rng.uniform(0, 1.2 * window))
                bed.kill()
                run.communicate(timeout=120)
                cut += run.returncode != 0
                bed.start()
                if kind == "worktree session":
                    stray |= bed.stray_worktrees()
                elif kind == "bot":
                    stray |= bed.stray_bot_folders()
                    stray |= bed.bots_without_history()
                elif kind == "bot rm":
                    stray |= bed.stray_bot_folders()
                elif kind.startswith("machine"):
                    stray |= bed.stray_tokens()
                elif kind == "lesson":
                    stray |= bed.uncarded_lessons(learner[0])
                else:
                    listed, started = bed.prompt_fate(draft[0])
                    lost += listed == 0 and not started
                    twice += listed > 1 or (listed == 1 and started)
            print("%-16s %d kills (%d answered with an error, window %.0f ms): %d left behind, "
                  "%d drafts lost, %d listed twice"
                  % (kind, args.cycles, cut, window * 1000, len(stray), lost, twice))
            failed = failed or bool(stray) or lost or twice
    finally:
        bed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
