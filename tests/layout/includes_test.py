#!/usr/bin/env python3
"""The include check on copies of ramcheck_mode/ with one include changed.

  includes_test.py CHECK

Each case copies the RAM tester's sources, makes one change a helper could
make by mistake, and expects the check to fail with the line that names
the file, the include and the rule; the unchanged copy passes.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = sys.argv[1]


def add_include(path, name):
    def change(root):
        with open(os.path.join(root, path), "a") as f:
            f.write(f'#include "{name}"\n')
    return change


def new_file(path, text=""):
    def change(root):
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return change


# (what changes, change, the line expected; None: the check passes)
CASES = [
    ("nothing", None, None),
    ("the log sink includes the status page", add_include("log/run_log.cpp", "display/status_screen.h"),
     "log/run_log.cpp:{last}: includes display/status_screen.h against the direction: "
     "log/ may include only itself and core/"),
    ("the engine includes the loop above it", add_include("engine/ramcheck.h", "loop/event_loop.h"),
     "engine/ramcheck.h:{last}: includes loop/event_loop.h against the direction: "
     "engine/ may include only itself and core/, device/, log/"),
    ("the display includes the engine beside it", add_include("display/screen.cpp", "engine/ramcheck.h"),
     "display/screen.cpp:{last}: includes engine/ramcheck.h against the direction"),
    ("the core includes the log", add_include("core/run_state.h", "log/run_log.h"),
     "core/run_state.h:{last}: includes log/run_log.h against the direction: core/ may include only itself"),
    ("a header named without its folder", add_include("engine/ramcheck.cpp", "slot_pool.h"),
     'engine/ramcheck.cpp:{last}: "slot_pool.h": name a header by its folder from the ramcheck_mode root, '
     'as "engine/slot_pool.h"'),
    ("a header named by a relative path", add_include("loop/event_loop.cpp", "../log/run_log.h"),
     'loop/event_loop.cpp:{last}: "../log/run_log.h": name a header by its folder'),
    ("the build's generated header outside core", add_include("app/lifecycle.cpp", "ramcheck_build_id.h"),
     'app/lifecycle.cpp:{last}: "ramcheck_build_id.h" is written by the build for core/ only'),
    ("a folder the rules do not know", new_file("input/keys.h"),
     "input/keys.h: the folder input/ has no place in the include rules"),
    ("a folder inside a subsystem's folder", new_file("engine/loops/march.h"),
     "engine/loops/march.h: one folder per subsystem, no folders inside them"),
]


class CheckFindsWhatRunsAgainstTheDirection(unittest.TestCase):
    def test_cases(self):
        for what, change, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "ramcheck_mode")
                shutil.copytree(os.path.join(TOP, "ramcheck_mode"), root)
                if change:
                    change(root)
                run = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
                out = run.stdout + run.stderr
                if expected is None:
                    self.assertEqual(run.returncode, 0, out)
                    continue
                self.assertEqual(run.returncode, 1, out)
                path = expected.split(":")[0]
                with open(os.path.join(root, path)) as f:
                    last = sum(1 for _ in f)
                self.assertIn("includes: " + expected.format(last=last), out)
                self.assertEqual(out.count("\n"), 2, out)  # that line and the count


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
