#!/usr/bin/python3
"""The station's timed run (run --minutes) on an emulated phone (tools/emu:
QEMU booting its own arm64 kernel; the tester runs only inside that guest):
the shipped tester runs for 15 s and ends with its first whole cycle past
them; the phone passes, with the time asked and run in the store and on
the page, and the run ended within one cycle of its time.

  tests/station/emu_timed_test.py --build BUILD --out DIR
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from support import STATION  # noqa: E402

ARGS = None


class TimedOnAnEmulatedPhone(unittest.TestCase):
    def test_timed_run(self):
        out = os.path.realpath(ARGS.out)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        argv = [STATION, "run", "--minutes", "0.25:1", "--station", "emu-line", "--out", out, "--poll", "1",
                "--arm64", os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode"), "--emu", "EMU-TIMED"]
        t0 = time.monotonic()
        done = subprocess.run(argv, capture_output=True, text=True, timeout=280)
        text = done.stdout + done.stderr
        print(f"emu_timed_test: the station's timed run took {time.monotonic() - t0:.1f} s", file=sys.stderr)
        sys.stderr.write(text)
        self.assertEqual(done.returncode, 0, text)
        self.assertIn("each phone's time-out is 10:15: the time asked plus a margin of 10:00", text)
        self.assertRegex(text, r"EMU-TIMED +running +cycle \d+  errors 0  \S+  left ")
        db = sqlite3.connect(os.path.join(out, "results.sqlite3"))
        db.row_factory = sqlite3.Row
        (run,) = db.execute("SELECT * FROM runs").fetchall()
        db.close()
        self.assertEqual((run["verdict"], run["requested_cycles"], run["budget_s"], run["exit_status"]),
                         ("PASS", None, 15, 0))
        cycles, ran = run["done_cycles"], run["time_run_s"]
        self.assertTrue(cycles >= 1 and 15 <= ran <= 15 + ran / cycles + 1,
                        f"ended within one cycle of its time: {cycles} cycles in {ran} s of 15 s")
        print(f"emu_timed_test: {cycles} cycles in {ran} s of 15 s asked, a cycle {ran / cycles:.2f} s on average",
              file=sys.stderr)
        session = next(os.path.join(out, d) for d in os.listdir(out) if os.path.isdir(os.path.join(out, d)))
        with open(os.path.join(session, "index.html")) as f:
            self.assertIn(f"done: 0:{ran:02d} of 0:15", f.read())


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "arm64"))
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-emu-timed-test"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
