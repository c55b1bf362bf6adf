#!/usr/bin/env python3
"""scripts/start beside a server that this data directory already has: it
prints that server's address and starts none. The script runs from a copy
whose setup and build do nothing, on the programs of the build given."""
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else SOURCE / "build"
# The upper bound of every wait below; each ends on what it waits for.
DEADLINE = 60


def served(data):
    """The port, the token and the pid that the data directory names."""
    lines = (data / "serve-port").read_text().splitlines()
    token = (data / "serve-token").read_text().strip()
    return lines[0], token, int(lines[2])


def alive(pid):
    """Running, not only a zombie left for its parent to reap."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def open_line(port, token):
    return f"Open http://127.0.0.1:{port}/?token={token}&server=ws://127.0.0.1:{port}"


class StartBesideARunningServer(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="nolm-start-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.root = self.scratch / "clone"
        (self.root / "scripts").mkdir(parents=True)
        shutil.copy(SOURCE / "scripts" / "start", self.root / "scripts" / "start")
        for stub in ("setup", "build"):
            path = self.root / "scripts" / stub
            path.write_text("#!/bin/sh\nexit 0\n")
            path.chmod(0o755)
        self.data = self.scratch / "data"
        self.env = dict(os.environ, NOLM_HOME=str(self.data), HOME=str(self.scratch / "home"),
                        NOLM_BUILD_DIR=str(BUILD))
        (self.scratch / "home").mkdir()
        self.groups, self.children, self.servers = [], [], []
        self.addCleanup(self.end_all)

    def end_all(self):
        """Ends every group the test started, and waits until each server is
        gone, so that its lock is free."""
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for child in self.children:
            child.wait(timeout=DEADLINE)
        end = time.monotonic() + DEADLINE
        while any(alive(pid) for pid in self.servers) and time.monotonic() < end:
            time.sleep(0.05)
        self.groups.clear()
        self.children.clear()
        self.servers.clear()

    def start_script(self):
        child = subprocess.Popen([str(self.root / "scripts" / "start")], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 start_new_session=True, text=True)
        self.groups.append(child.pid)
        self.children.append(child)
        self.addCleanup(child.stdout.close)
        return child

    def first_line(self, child, prefix):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            ready, _, _ = select.select([child.stdout], [], [], end - time.monotonic())
            if not ready:
                break
            line = child.stdout.readline()
            if not line:
                break
            if line.startswith(prefix):
                return line.rstrip("\n")
        self.fail(f"no line starting {prefix!r}")

    def in_foreground(self):
        """A server of scripts/start, and the address it printed."""
        first = self.start_script()
        return self.first_line(first, "Open ")

    def in_background(self):
        """A server of `nolm server start`, whose session ends with the test."""
        ran = subprocess.run([str(BUILD / "src" / "nolm"), "server", "start"], env=self.env,
                             capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        port, token, pid = served(self.data)
        self.groups.append(pid)
        return open_line(port, token)

    def test_prints_the_running_servers_address_and_starts_none(self):
        for name, first in (("scripts/start", self.in_foreground),
                            ("nolm server start", self.in_background)):
            with self.subTest(first=name):
                shutil.rmtree(self.data, True)
                address = first()
                _, _, pid = served(self.data)
                self.servers.append(pid)
                second = self.start_script()
                out, _ = second.communicate(timeout=DEADLINE)
                self.assertEqual(second.returncode, 0, out)
                self.assertIn(f"A Nolm server already runs on {self.data} (pid {pid})", out)
                self.assertIn(address + "\n", out)
                self.assertIn("build/src/nolm server stop", out)
                self.assertEqual(served(self.data)[2], pid, "no second server")
                self.end_all()

    def test_prints_only_the_address_and_logs_the_rest(self):
        child = subprocess.Popen([str(self.root / "scripts" / "start")], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True, text=True)
        self.groups.append(child.pid)
        self.children.append(child)
        self.addCleanup(child.stdout.close)
        address = self.first_line(child, "Open ")
        port, token, pid = served(self.data)
        self.servers.append(pid)
        self.assertEqual(address, open_line(port, token))
        # the server's lines, a page's connection among them, are in its log
        end = time.monotonic() + DEADLINE
        while not (self.data / "server.log").exists() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertTrue((self.data / "server.log").exists())
        os.killpg(child.pid, signal.SIGINT)
        rest, _ = child.communicate(timeout=DEADLINE)
        self.assertEqual(rest, "", "nothing after the address")
        self.assertEqual(child.returncode, 0)

    def test_a_pid_that_holds_no_lock_is_no_server(self):
        # serve-port left by a crash names a pid taken again by another process.
        self.data.mkdir(mode=0o700)
        (self.data / "serve-port").write_text(f"1\n\n{os.getpid()}\n")
        (self.data / "serve-token").write_text("old\n")
        (self.data / "serve.lock").write_text("")
        address = self.in_foreground()
        port, token, pid = served(self.data)
        self.assertNotEqual(pid, os.getpid())
        self.assertEqual(address, open_line(port, token))


if __name__ == "__main__":
    unittest.main()
