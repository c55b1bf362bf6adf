#!/usr/bin/env python3
"""How many compilers scripts/build runs, from the cores, the free memory and
the limits of the control groups it runs in, on small made-up machines."""
import os
import pathlib
import subprocess
import tempfile
import unittest

BUILD = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "build"
GIB = 1 << 30
NO_LIMIT_V1 = "9223372036854771712"

# (what, MemAvailable in GiB, the cgroup file, {group folder: its files}, jobs)
# with 8 cores and 2 GiB a compiler.
CASES = [
    ("no group limit", 23, "0::/\n", {}, 8),
    ("the memory left is less than the cores need", 9, "0::/\n", {}, 4),
    ("v2: the build's own group", 23, "0::/nolm-8g\n",
     {"nolm-8g": {"memory.max": 8 * GIB, "memory.current": 0}}, 4),
    ("v2: a limit of the group above", 23, "0::/box/build\n",
     {"box": {"memory.max": 8 * GIB, "memory.current": 2 * GIB},
      "box/build": {"memory.max": "max", "memory.current": GIB}}, 3),
    ("v2: file cache is free, in use or not", 23, "0::/nolm-8g\n",
     {"nolm-8g": {"memory.max": 8 * GIB, "memory.current": 7 * GIB,
                  "memory.stat": f"anon {GIB}\nactive_file {2 * GIB}\ninactive_file {4 * GIB}\n"}}, 3),
    ("v2: a full group still runs one", 23, "0::/nolm-8g\n",
     {"nolm-8g": {"memory.max": 8 * GIB, "memory.current": 8 * GIB}}, 1),
    ("v1: the build's own group", 23, "4:memory:/ci/nolm-8g\n0::/\n",
     {"memory/ci": {"memory.limit_in_bytes": NO_LIMIT_V1, "memory.usage_in_bytes": GIB},
      "memory/ci/nolm-8g": {"memory.limit_in_bytes": 8 * GIB, "memory.usage_in_bytes": 0}}, 4),
    # A fresh clone's setup leaves its file cache marked active: v1 names the
    # group's own and its children's together with "total_".
    ("v1: file cache after a fresh clone is free", 23, "4:memory:/nolm-8g\n0::/\n",
     {"memory/nolm-8g": {"memory.limit_in_bytes": 8 * GIB, "memory.usage_in_bytes": 7 * GIB,
                         "memory.stat": f"cache {4 * GIB}\nactive_file {9 * GIB}\n"
                                        f"total_rss {GIB}\ntotal_active_file {3 * GIB}\n"
                                        f"total_inactive_file {3 * GIB}\n"}}, 3),
    ("v1: a limit of the group above", 23, "4:memory:/ci/build\n0::/\n",
     {"memory/ci": {"memory.limit_in_bytes": 6 * GIB, "memory.usage_in_bytes": 0},
      "memory/ci/build": {"memory.limit_in_bytes": NO_LIMIT_V1, "memory.usage_in_bytes": 0}}, 3),
]


def jobs(available_gib, cgroup, groups, cores=8):
    with tempfile.TemporaryDirectory(prefix="nolm-build-jobs-") as folder:
        root = pathlib.Path(folder)
        (root / "proc/self").mkdir(parents=True)
        (root / "proc/meminfo").write_text(f"MemTotal: 1 kB\nMemAvailable: {available_gib << 20} kB\n")
        (root / "proc/self/cgroup").write_text(cgroup)
        fs = root / "cgroup"
        fs.mkdir()
        if cgroup.startswith("0::"):
            (fs / "cgroup.controllers").write_text("cpu memory\n")
        else:
            (fs / "memory").mkdir()
        for group, files in groups.items():
            (fs / group).mkdir(parents=True, exist_ok=True)
            for name, value in files.items():
                (fs / group / name).write_text(f"{value}\n")
        bin_dir = root / "bin"
        bin_dir.mkdir()
        for name, body in (("ninja", 'echo "$@"'), ("nproc", f"echo {cores}")):
            (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
            (bin_dir / name).chmod(0o755)
        build = root / "build"
        build.mkdir()
        (build / "build.ninja").write_text("")
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "NOLM_BUILD_DIR": str(build),
               "NOLM_BUILD_UNIT_MB": "2048", "NOLM_PROC": str(root / "proc"),
               "NOLM_CGROUP_FS": str(fs), "HOME": os.environ.get("HOME", folder)}
        done = subprocess.run([str(BUILD), "all"], capture_output=True, text=True, env=env,
                              check=True)
        words = done.stdout.split()
        assert words[:3] == ["-C", str(build), "-j"], done.stdout
        assert done.stderr.startswith(f"build: {words[3]} jobs"), done.stderr
        return int(words[3])


class BuildJobs(unittest.TestCase):
    def test_cases(self):
        for what, available, cgroup, groups, expected in CASES:
            with self.subTest(what):
                self.assertEqual(jobs(available, cgroup, groups), expected)

    def test_the_compilers_budget_is_the_measured_table_and_the_shared_ledger(self):
        with tempfile.TemporaryDirectory(prefix="nolm-build-jobs-") as folder:
            build = pathlib.Path(folder)
            (build / "build.ninja").write_text("")
            (build / "CMakeCache.txt").write_text("")
            (build / "proc/self").mkdir(parents=True)
            (build / "proc/meminfo").write_text("MemAvailable: 8388608 kB\n")
            (build / "proc/self/cgroup").write_text("0::/\n")
            # What the compilers would see while ninja runs.
            (build / "ninja").write_text('#!/bin/sh\nd=$NOLM_BUILD_BUDGET\n'
                                         'echo "$(cat "$d/default") $d $NOLM_BUILD_LEDGER"\n'
                                         'cmp -s "$d/table" "$TABLE" && echo same table\n'
                                         'echo "prefix $CCACHE_PREFIX"\n')
            (build / "ninja").chmod(0o755)
            # A compiler cache found on the PATH, whether or not this machine has one.
            (build / "ccache").write_text("#!/bin/sh\n")
            (build / "ccache").chmod(0o755)
            table = BUILD.parents[1] / "cmake" / "compile_memory"
            done = subprocess.run([str(BUILD), "-j2"], capture_output=True, text=True,
                                  env={"PATH": f"{folder}:/usr/bin:/bin", "NOLM_BUILD_DIR": folder,
                                       "NOLM_PROC": str(build / "proc"), "TMPDIR": folder,
                                       "NOLM_CGROUP_FS": str(build / "no-cgroup"),
                                       "NOLM_BUILD_UNIT_MB": "700", "TABLE": str(table),
                                       "NOLM_BUILD_LEDGER": str(build / "ledger")},
                                  check=True)
            default, budget, ledger = done.stdout.split()[:3]
            self.assertEqual((default, ledger), ("700", str(build / "ledger")))
            self.assertTrue(os.path.isdir(ledger), "the ledger the builds share")
            self.assertIn("same table", done.stdout)
            self.assertIn(f"prefix {BUILD.parent / 'compile-budget'}", done.stdout)
            self.assertFalse(os.path.exists(budget), "the budget goes with the build")
            # The table lists the heavy targets above its default.
            lines = [l.split() for l in table.read_text().splitlines() if not l.startswith("#")]
            figures = dict(lines)
            self.assertIn("default", figures)
            for target, mb in figures.items():
                if target != "default":
                    self.assertGreater(int(mb), int(figures["default"]), target)

    def test_a_given_job_count_wins(self):
        with tempfile.TemporaryDirectory(prefix="nolm-build-jobs-") as folder:
            build = pathlib.Path(folder)
            (build / "build.ninja").write_text("")
            (build / "ninja").write_text('#!/bin/sh\necho "$@"\n')
            (build / "ninja").chmod(0o755)
            done = subprocess.run([str(BUILD), "-j3", "all"], capture_output=True, text=True,
                                  env={"PATH": f"{folder}:/usr/bin:/bin",
                                       "NOLM_BUILD_DIR": folder}, check=True)
            self.assertEqual(done.stdout.split(), ["-C", folder, "-j3", "all"])
            self.assertEqual(done.stderr, "")


if __name__ == "__main__":
    unittest.main()
