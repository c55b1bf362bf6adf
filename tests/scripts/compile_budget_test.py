#!/usr/bin/env python3
"""scripts/compile-budget: compilers start only once the memory they need is
free on the machine at that moment, in the order they came."""
import fcntl
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

BUDGET = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "compile-budget"

# A stand-in compiler: notes how many ran with it at its start, runs until
# its "go" file appears, and ends with the status its name says.
COMPILER = """#!/bin/sh
dir=$1; name=$2
touch "$dir/running.$name"
echo "$name $(ls "$dir" | grep -c '^running\\.')" >>"$dir/starts"
while [ ! -e "$dir/go.$name" ]; do sleep 0.02; done
rm "$dir/running.$name"
case $name in fail*) exit 3 ;; esac
"""


def wait_for(what, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.02)
    return False


class CompileBudget(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="nolm-compile-budget-"))
        self.budget = self.folder / "budget"
        self.budget.mkdir()
        self.out = self.folder / "out"
        self.out.mkdir()
        self.compiler = self.folder / "cc"
        self.compiler.write_text(COMPILER)
        self.compiler.chmod(0o755)
        self.runs = {}

    def tearDown(self):
        for name in self.runs:
            (self.out / f"go.{name}").touch()
        for run in self.runs.values():
            try:
                run.wait(timeout=20)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
        subprocess.run(["rm", "-rf", str(self.folder)], check=True)

    def set_budget(self, room, default, table=""):
        self.set_free(room)
        (self.budget / "default").write_text(f"{default}\n")
        (self.budget / "table").write_text(table)

    # The machine's free memory as a made-up /proc shows it, in MiB.
    def set_free(self, mb):
        proc = self.folder / "proc"
        (proc / "self").mkdir(parents=True, exist_ok=True)
        (proc / "self/cgroup").write_text("0::/\n")
        staged = proc / "meminfo.new"
        staged.write_text(f"MemTotal: 1 kB\nMemAvailable: {mb * 1024} kB\n")
        staged.rename(proc / "meminfo")

    # What a compiler let in holds already (its budget script's process).
    def set_resident(self, name, mb):
        pid = self.runs[name].pid
        (self.folder / "proc" / str(pid)).mkdir(parents=True, exist_ok=True)
        (self.folder / "proc" / str(pid) / "status").write_text(f"VmRSS: {mb * 1024} kB\n")

    def start(self, name, target="light", budget=True):
        env = dict(os.environ)
        env.pop("NOLM_BUILD_BUDGET", None)
        env.pop("NOLM_BUILD_LEDGER", None)
        env["NOLM_PROC"] = str(self.folder / "proc")
        env["NOLM_CGROUP_FS"] = str(self.folder / "no-cgroup")
        if budget:
            env["NOLM_BUILD_BUDGET"] = str(self.budget)
        obj = f"src/x/CMakeFiles/{target}.dir/unity/{name}.cpp.o"
        before = self.tickets()
        self.runs[name] = subprocess.Popen(
            [str(BUDGET), str(self.compiler), str(self.out), name, "-o", obj], env=env)
        # Each takes its place in line before the next comes.
        if budget:
            self.assertTrue(wait_for(lambda: self.tickets() > before), name)

    def tickets(self):
        # Read under the budget's lock: the script rewrites the file in place.
        with open(self.budget / "lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = self.budget / "ticket"
            return int(path.read_text()) if path.exists() else 0

    def running(self):
        return sorted(p.name[len("running."):] for p in self.out.glob("running.*"))

    def finish(self, name):
        (self.out / f"go.{name}").touch()
        return self.runs[name].wait(timeout=20)

    def test_light_compilers_share_the_room(self):
        self.set_budget(room=3000, default=1000)
        for i in range(5):
            self.start(f"l{i}")
        self.assertTrue(wait_for(lambda: len(self.running()) == 3))
        time.sleep(0.5)  # the other two stay out however long they wait
        self.assertEqual(self.running(), ["l0", "l1", "l2"])
        self.finish("l0")
        self.assertTrue(wait_for(lambda: self.running() == ["l1", "l2", "l3"]))
        for name in ["l1", "l2", "l3", "l4"]:
            self.assertEqual(self.finish(name), 0)
        starts = [line.split() for line in (self.out / "starts").read_text().splitlines()]
        self.assertLessEqual(max(int(count) for _, count in starts), 3)

    def test_a_heavy_target_waits_for_its_room_and_those_after_it_wait_behind_it(self):
        self.set_budget(room=3000, default=1000, table="big_tests 2500\n")
        self.start("l0")
        self.start("h", target="big_tests")
        self.start("l1")  # would fit beside l0, but came after the heavy one
        self.assertTrue(wait_for(lambda: self.running() == ["l0"]))
        time.sleep(0.5)
        self.assertEqual(self.running(), ["l0"])
        self.finish("l0")
        self.assertTrue(wait_for(lambda: self.running() == ["h"]))
        self.finish("h")
        self.assertTrue(wait_for(lambda: self.running() == ["l1"]))

    def test_a_compiler_larger_than_the_room_runs_alone(self):
        self.set_budget(room=1000, default=500, table="huge 4000\n")
        self.start("l0")
        self.start("h", target="huge")
        self.assertTrue(wait_for(lambda: self.running() == ["l0"]))
        self.finish("l0")
        self.assertTrue(wait_for(lambda: self.running() == ["h"]))

    def test_the_memory_free_now_counts_not_what_was_free_at_the_start(self):
        # Another build beside this one takes the machine's memory and gives
        # it back: compilers wait while it is gone, and go once it is back.
        self.set_budget(room=1500, default=1000)
        self.start("l0")
        self.start("l1")
        self.assertTrue(wait_for(lambda: self.running() == ["l0"]))
        time.sleep(0.5)
        self.assertEqual(self.running(), ["l0"])
        self.set_free(2500)
        self.assertTrue(wait_for(lambda: self.running() == ["l0", "l1"]))
        self.start("l2")
        self.set_free(100)
        self.finish("l0")
        time.sleep(0.8)
        self.assertEqual(self.running(), ["l1"], "l0's memory went to the other build")
        self.set_free(2000)
        self.assertTrue(wait_for(lambda: self.running() == ["l1", "l2"]))

    def test_a_running_compiler_counts_only_what_it_has_yet_to_take(self):
        # l0 holds 900 of its 1000 already, so the free memory lacks them.
        self.set_budget(room=1200, default=1000)
        self.start("l0")
        self.assertTrue(wait_for(lambda: self.running() == ["l0"]))
        self.set_resident("l0", 900)
        self.start("l1")
        self.assertTrue(wait_for(lambda: self.running() == ["l0", "l1"]))

    def test_memory_held_by_an_ended_process_is_free(self):
        self.set_budget(room=1000, default=1000)
        dead = subprocess.Popen(["true"])
        dead.wait()
        (self.budget / f"held.{dead.pid}").write_text("1000\n")
        self.start("l0")
        self.assertTrue(wait_for(lambda: self.running() == ["l0"]))

    def test_the_compilers_status_comes_back_with_or_without_a_budget(self):
        self.set_budget(room=1000, default=100)
        self.start("fail_with", budget=True)
        self.start("fail_without", budget=False)
        self.assertEqual(self.finish("fail_with"), 3)
        self.assertEqual(self.finish("fail_without"), 3)
        self.assertEqual(sorted(p.name for p in self.budget.glob("held.*")), [])


if __name__ == "__main__":
    unittest.main()
