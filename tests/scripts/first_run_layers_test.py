#!/usr/bin/env python3
"""What the rehearsal of a fresh machine reads from its overlay layers, on a
small made-up pair of disk and layer: new entries, changed and removed ones,
and hidden ones made again, but not the folders the overlay copied up."""
import importlib.machinery
import os
import pathlib
import stat
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
TOOL = pathlib.Path(__file__).resolve().parent / "first_run_layers"
layers_tool = importlib.machinery.SourceFileLoader("first_run_layers", str(TOOL)).load_module()


def whiteout(path):
    os.mknod(path, stat.S_IFCHR | 0o600, 0)


class Changes(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a whiteout is a device node, made by root only")
        self.dir = tempfile.TemporaryDirectory()
        self.layers = pathlib.Path(self.dir.name)
        self.disk = self.layers / "disk"
        self.upper = self.layers / "usr" / "upper"
        for top in layers_tool.TOPS:
            (self.layers / top / "upper").mkdir(parents=True)
        # On the disk: a program's folder with a file of its package and an
        # entry of an earlier run.
        for folder in ("usr/lib/prog", "usr/lib/prog/locales", "usr/lib/other"):
            (self.disk / folder).mkdir(parents=True)
        (self.disk / "usr/lib/prog/prog.pak").write_text("package")
        (self.disk / "usr/lib/other/conf").write_text("package")
        # The hiding: the folder copied up, the entry whited out.
        (self.upper / "lib/prog").mkdir(parents=True)
        whiteout(self.upper / "lib/prog/locales")
        layers_tool.note(str(self.layers), "set-up")

    def tearDown(self):
        self.dir.cleanup()

    def changes(self):
        return [(what, path) for what, path, _ in layers_tool.changes(str(self.layers), "set-up")]

    def test_what_a_run_leaves(self):
        cases = [
            ("nothing", lambda: None, []),
            ("a folder copied up for nothing new", lambda: (self.upper / "lib/other").mkdir(), []),
            ("a hidden folder made again",
             lambda: ((self.upper / "lib/prog/locales").unlink(),
                      (self.upper / "lib/prog/locales").mkdir()),
             [("made", "/usr/lib/prog/locales/")]),
            ("a new file beside the package's",
             lambda: (self.upper / "lib/prog/first-run").write_text("x"),
             [("made", "/usr/lib/prog/first-run")]),
            ("a new folder stands for what is in it",
             lambda: ((self.upper / "lib/prog/cache/a").mkdir(parents=True),
                      (self.upper / "lib/prog/cache/a/b").write_text("x")),
             [("made", "/usr/lib/prog/cache/")]),
            ("a file of the disk written",
             lambda: ((self.upper / "lib/other").mkdir(),
                      (self.upper / "lib/other/conf").write_text("changed")),
             [("changed", "/usr/lib/other/conf")]),
            ("a file of the disk removed",
             lambda: whiteout(self.upper / "lib/prog/prog.pak"),
             [("removed", "/usr/lib/prog/prog.pak")]),
        ]
        for what, act, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                act()
                self.assertEqual(self.changes(), expected)


if __name__ == "__main__":
    unittest.main()
