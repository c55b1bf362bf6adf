#!/usr/bin/env python3
"""Kills the real nolm-serve by SIGKILL at a random moment of a routine run
asked for now, of a routine run that fell due, of a stall nudge and of a new
session's title, starts it again, and counts what the kill lost or did
twice: runs that never ran and have no result saying why, nudges never sent
or sent twice, sessions left with their prompt as title, titles asked of the
model twice.

kills_during_routines.py BUILD_DIR [--cycles N] [--seed S]

Each path first runs once unkilled to learn how long it takes; each cycle
kills at a moment drawn from 0 to 1.2 times that. The routine clock runs ten
times as fast, so a pass comes every 3 s; each routine's check takes 0.2 s
between the pass that takes its run and the run's session. Prints one line per path and exits
1 when anything was lost or done twice. Runs against the fake Claude Code in
a scratch folder of its own, which it removes.
"""
import argparse
import glob
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kills_during_starts import Bed, SOURCE  # noqa: E402

WS_CLIENT = os.path.join(SOURCE, "tests", "server", "tools", "ws_client.py")
TITLE = "Tidy The Notes"


class RoutineBed(Bed):
    def __init__(self, build, scratch):
        super().__init__(build, scratch)
        self.oneshot_log = os.path.join(scratch, "oneshot.jsonl")
        oneshot = os.path.join(scratch, "oneshot.json")
        with open(oneshot, "w") as f:
            json.dump({"title": TITLE}, f)
        self.env.update({
            "NOLM_ROUTINE_CLOCK": "2026-06-01T09:00:00+00:00",
            "NOLM_ROUTINE_SECOND_MS": "100",
            "FAKE_ONESHOT": oneshot,
            "FAKE_ONESHOT_LOG": self.oneshot_log,
        })
        self.bot = os.path.realpath(os.path.join(self.home, "bots", "ada"))
        os.makedirs(self.bot)
        with open(os.path.join(self.home, "bots.json"), "w") as f:
            json.dump([{"id": "ada-1", "name": "Ada", "path": self.bot,
                        "created": "2026-01-02T03:04:05+00:00"}], f)

    def start(self):
        super().start()
        with open(os.path.join(self.scratch, "server-%d.err" % self.runs), errors="replace") as f:
            self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read()).group(1))

    def index(self):
        try:
            with open(os.path.join(self.home, "sessions", "index.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def routines(self):
        try:
            with open(os.path.join(self.home, "routines.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def routine(self, rid):
        return next((r for r in self.routines() if r["id"] == rid), {})

    def log(self, session):
        path = os.path.join(self.home, "sessions", session + ".jsonl")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    # The one way to ask the server a dispatcher command here.
    def command(self, cmd, args):
        with open(os.path.join(self.home, "serve-token")) as f:
            token = f.read().strip()
        plan = [["send", json.dumps({"v": 1, "token": token})], ["recv", 2],
                ["send", json.dumps({"id": 1, "cmd": cmd, "args": args})],
                ["recv_answers", 1, 20]]
        path = os.path.join(self.scratch, "plan.json")
        with open(path, "w") as f:
            json.dump(plan, f)
        # The system's Python, which has the websockets package.
        return subprocess.Popen(["/usr/bin/python3", WS_CLIENT, str(self.port), path],
                                env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)


def wait(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.002)
    return test()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cycles", type=int, default=25)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    scratch = tempfile.mkdtemp(prefix="nolm-kills-routines-")
    failed = False
    bed = RoutineBed(os.path.abspath(args.build), scratch)
    try:
        bed.start()
        bed.nolm_out("bot", "send", "Ada", "hello")
        chat = next(s["sessionId"] for s in bed.index()
                    if s.get("cwd") == bed.bot and not s.get("hidden"))
        task_env = dict(bed.env, NOLM_SESSION_ID=chat)
        made = subprocess.run([os.path.join(bed.build, "src", "nolm"), "session", "new",
                               "Look at the notes"], cwd=bed.repo, env=task_env,
                              capture_output=True, text=True, check=True)
        task = made.stdout.split()[0]
        wait(lambda: any(s["sessionId"] == task and s.get("status") != "in_progress"
                         for s in bed.index()), 60)
        counter = iter(range(10**6))

        def runs_of(rid):
            return [s["sessionId"] for s in bed.index() if s.get("routineRun") == rid]

        def new_routine():
            name = "Sweep %d" % next(counter)
            # Its check takes a moment between the pass and the run's session.
            out = bed.nolm_out("bot", "routine", "add", name, "say Found it.", "--every", "1d",
                               "--check", "sleep 0.2; echo ok", "--bot", "Ada")
            return name, out.split()[0]

        # Each path: set-up (outside the kill), the action that is cut, what
        # counts as done, and the count of times it was done.
        def ask_setup():
            return new_routine()

        def ask_action(item):
            return bed.nolm("bot", "routine", "run", item[0])

        def due_setup():
            item = new_routine()
            bed.stop()
            routines = bed.routines()
            for r in routines:
                if r["id"] == item[1]:
                    r["nextRun"] = "2026-06-01T08:00:00+00:00"
            with open(os.path.join(bed.home, "routines.json"), "w") as f:
                json.dump(routines, f, indent=2)
            return item

        # The kill's moment counts from the pass that takes the run (its
        # save moves the next run on), not from the start before it.
        def due_action(item):
            bed.start()
            wait(lambda: bed.routine(item[1]).get("nextRun") != "2026-06-01T08:00:00+00:00", 10)
            return None

        def run_done(item):
            return bool(bed.routine(item[1]).get("lastResult"))

        # The runs whose report reached the bot: a turn that ended well.
        def run_times(item):
            return sum(1 for run in runs_of(item[1])
                       if any(e["payload"].get("type") == "turn_completed"
                              and e["payload"].get("status") == "success"
                              for e in bed.log(run)))

        def nudge_setup():
            return "Its checks fail (%d)." % next(counter)

        def nudge_action(problem):
            return bed.command("nudge_bot", {"sessionId": task, "problem": problem})

        def nudges(problem):
            return sum(1 for e in bed.log(chat)
                       if e["payload"].get("type") == "user_message"
                       and e["payload"].get("text", "").endswith(". " + problem))

        def title_setup():
            return "Title me %d" % next(counter)

        def title_action(prompt):
            return bed.nolm("session", "new", prompt)

        def title_session(prompt):
            for log in glob.glob(os.path.join(bed.home, "sessions", "*.jsonl")):
                with open(log, encoding="utf-8", errors="replace") as f:
                    if '"text":"%s"' % prompt in f.read():
                        return os.path.basename(log)[:-len(".jsonl")]
            return None

        # A session the kill cut before it was recorded has no title to make.
        def title_made(prompt):
            session = title_session(prompt)
            entry = next((s for s in bed.index() if s["sessionId"] == session), None)
            return entry is None or entry.get("title") == TITLE

        def titles_asked(prompt):
            try:
                with open(bed.oneshot_log) as f:
                    return sum(1 for line in f if prompt in line)
            except OSError:
                return 0

        # A bot holds at most 20 routines: each goes once counted.
        def forget(item):
            if isinstance(item, tuple):
                bed.nolm_out("bot", "routine", "rm", item[1])

        def title_shown(prompt):
            return title_session(prompt) is not None and title_made(prompt)

        # Each path: its set-up, the action the kill cuts, what tells it was
        # done (and, unkilled, that it has ended), how many times it was
        # done, and what the next start is asked again.
        paths = [
            ("run now", ask_setup, ask_action, run_done, run_done, run_times, None),
            ("due run", due_setup, due_action, run_done, run_done, run_times, None),
            ("stall nudge", nudge_setup, nudge_action, lambda p: nudges(p) > 0,
             lambda p: nudges(p) > 0, nudges, lambda p: nudge_action(p).communicate(timeout=60)),
            ("title", title_setup, title_action, title_made, title_shown, titles_asked, None),
        ]
        for name, setup, action, done, ended, times, again in paths:
            item = setup()
            run = action(item)
            begun = time.monotonic()
            wait(lambda: ended(item), 60)
            window = time.monotonic() - begun
            if run:
                run.communicate(timeout=120)
            forget(item)
            lost = twice = 0
            asked = 0
            for _ in range(args.cycles):
                item = setup()
                run = action(item)
                begun = time.monotonic()
                time.sleep(max(0.0, rng.uniform(0, 1.2 * window) - (time.monotonic() - begun)))
                bed.kill()
                if run:
                    run.communicate(timeout=120)
                bed.start()
                if again:
                    again(item)
                # A pass comes every 3 s; a title within the fake model's moment.
                wait(lambda: done(item), 20)
                lost += not done(item)
                if name == "title":
                    # A model run the kill cut is asked again: work redone,
                    # never a second title.
                    asked += times(item) > 1
                else:
                    twice += times(item) > 1
                forget(item)
            print("%-12s %d kills (window %.0f ms): %d lost, %d done twice%s"
                  % (name, args.cycles, window * 1000, lost, twice,
                     ", %d titles asked again" % asked if name == "title" else ""), flush=True)
            failed = failed or lost or twice
    finally:
        bed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
