#!/usr/bin/env python3
"""The Android.bp check on copies of the project with one side changed.

  check_android_bp_test.py CHECK CMAKE

Each case copies the project without its tests and tools, makes one change
that a helper could forget to make on the other side, and expects the check
to fail with the line that names what is missing and where.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK, CMAKE = sys.argv[1], sys.argv[2]


def append(path, text):
    def change(top):
        with open(os.path.join(top, path), "a") as f:
            f.write(text)
    return change


def replace(path, pattern, text):
    def change(top):
        full = os.path.join(top, path)
        with open(full) as f:
            old = f.read()
        new, n = re.subn(pattern, text, old, count=1)
        assert n == 1, f"{pattern} not in {path}"
        with open(full, "w") as f:
            f.write(new)
    return change


def new_file(path):
    return lambda top: open(os.path.join(top, path), "w").close()


# What the programs' configuration does not read.
LEFT_OUT = [".git", "build", "out", "tests", "bench", "tools"]

RAMCHECK_SRCS = r'(name: "ramcheck_mode",\n(?:.*\n)*?    srcs: \[\n)'

# (what changes, changes, the line expected; None: the check passes)
CASES = [
    ("nothing", [], None),
    ("a source added to CMake only",
     [new_file("ramcheck_mode/drm_probe.cpp"),
      append("ramcheck_mode/CMakeLists.txt", "target_sources(ramcheck_core PRIVATE drm_probe.cpp)\n")],
     "ramcheck_mode/drm_probe.cpp: missing from Android.bp's srcs of ramcheck_mode; CMake builds ramcheck_mode"),
    ("a source listed in Android.bp only",
     [replace("Android.bp", RAMCHECK_SRCS, r'\1        "ramcheck_mode/gone.cpp",\n')],
     "ramcheck_mode/gone.cpp: missing from CMake's sources of ramcheck_mode; Android.bp's srcs list it"),
    ("a warning added to CMake only",
     [append("cobalt/CMakeLists.txt",
             "target_compile_options(cobalt_core PRIVATE -Wshadow)\n"
             "target_compile_options(cobalt PRIVATE -Wshadow)\n")],
     "-Wshadow: missing from Android.bp's cflags (or cppflags) of cobalt; CMake compiles cobalt with it"),
    ("a warning added to Android.bp only",
     [replace("Android.bp", r'"-Werror",\n', '"-Werror",\n        "-Wshadow",\n')],
     "-Wshadow: missing from CMake's compile flags of ramcheck_mode; Android.bp's cflags (or cppflags) have it"),
    ("a definition on the entry file only",
     [append("cobalt/CMakeLists.txt", "target_compile_definitions(cobalt PRIVATE COBALT_ENTRY=1)\n")],
     "-DCOBALT_ENTRY=1: CMake compiles only 1 of cobalt's"),
    ("another language standard",
     [replace("Android.bp", r'cpp_std: "c\+\+20"', 'cpp_std: "c++17"')],
     "-std=c++20: missing from Android.bp's cpp_std of ramcheck_mode; CMake compiles ramcheck_mode with it"),
    ("headers of the build machine's own, outside the project",
     [append("ramcheck_mode/CMakeLists.txt", "target_include_directories(ramcheck_core SYSTEM PUBLIC /opt/uapi)\n")],
     None),
    ("a new program",
     [append("ramcheck_mode/CMakeLists.txt", "add_executable(ramcheck_probe main.cpp)\n")],
     "ramcheck_probe: missing from Android.bp: CMake builds this program"),
    ("formatting bpfmt would change",
     [replace("Android.bp", r'\n    name: "cobalt",', '\n  name: "cobalt",')],
     "Android.bp: not formatted as bpfmt writes it"),
    ("a property whose flags the check cannot follow",
     [replace("Android.bp", r'(    name: "cobalt",\n)',
              r'\1    arch: {\n        arm: {\n            cflags: ["-mthumb"],\n        },\n    },\n')],
     "Android.bp: cobalt sets 'arch', which this check cannot compare"),
    ("init services that start another path",
     [replace("ramcheck_mode/ramcheck_mode.rc", r"/system/bin/ramcheck_mode 20", "/vendor/bin/ramcheck_mode 20"),
      replace("ramcheck_mode/ramcheck_mode.rc", r"/system/bin/ramcheck_mode thorough",
              "/vendor/bin/ramcheck_mode thorough"),
      replace("ramcheck_mode/ramcheck_mode.rc", r"/system/bin/ramcheck_mode time", "/vendor/bin/ramcheck_mode time")],
     "ramcheck_mode/ramcheck_mode.rc: no service starts /system/bin/ramcheck_mode"),
    ("one init service that starts another path",
     [replace("ramcheck_mode/ramcheck_mode.rc", r"/system/bin/ramcheck_mode thorough",
              "/vendor/bin/ramcheck_mode thorough")],
     "ramcheck_mode/ramcheck_mode.rc: service ramcheck_mode_thorough starts /vendor/bin/ramcheck_mode, not "
     "/system/bin/ramcheck_mode"),
    ("an init service with an argument the program refuses",
     [replace("ramcheck_mode/ramcheck_mode.rc", r"ramcheck_mode thorough:20", "ramcheck_mode thorough20")],
     "ramcheck_mode/ramcheck_mode.rc: service ramcheck_mode_thorough passes thorough20, which ramcheck_mode refuses"),
    ("a timed init service with a time the program refuses",
     [replace("ramcheck_mode/ramcheck_mode.rc", r"ramcheck_mode time:30", "ramcheck_mode time:30min")],
     "ramcheck_mode/ramcheck_mode.rc: service ramcheck_mode_timed passes time:30min, which ramcheck_mode refuses"),
]


class CheckFindsTheMissingSide(unittest.TestCase):
    def test_cases(self):
        for what, changes, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                top = os.path.join(tmp, "project")
                shutil.copytree(TOP, top, ignore=lambda d, names: LEFT_OUT if d == TOP else [])
                for change in changes:
                    change(top)
                run = subprocess.run([sys.executable, CHECK, "--source", top, "--cmake", CMAKE],
                                     capture_output=True, text=True)
                out = run.stdout + run.stderr
                if expected is None:
                    self.assertEqual(run.returncode, 0, out)
                else:
                    self.assertEqual(run.returncode, 1, out)
                    self.assertIn("check-android-bp: " + expected, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
