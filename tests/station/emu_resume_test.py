#!/usr/bin/python3
"""The station killed and started again on emulated phones (tools/emu: QEMU
booting its own arm64 kernel; the tester runs only inside those guests): a
booted phone and one with a stuck bit injected. The station is killed by
SIGKILL while the testers run (their machines go on, in process groups of
their own), while it reports on a pulled log and while it stores; each
time it is started again with the same command. The machines must be reached again by their pids, never
started a second time, and each phone end with its true verdict (PASS,
FAIL), once in the store. Any machine still running at the end is ended by
its pid.

  tests/station/emu_resume_test.py --build BUILD --out DIR
"""
import argparse
import os
import shutil
import signal
import sqlite3
import sys
import time
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib.emu import start_time  # noqa: E402
from support import STATION, StationProcess  # noqa: E402

PHONES = ["EMU-PASS", "EMU-FAIL:inject"]
TRUTH = {"EMU-PASS": "PASS", "EMU-FAIL": "FAIL"}
ARGS = None


class KilledOnEmulatedPhones(unittest.TestCase):
    def setUp(self):
        self.out = os.path.realpath(ARGS.out)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.db = os.path.join(self.out, "results.sqlite3")
        argv = [STATION, "run", "--cycles", "2:1", "--station", "emu-line", "--out", self.out, "--poll", "1",
                "--timeout", "240", "--arm64", os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode")]
        for p in PHONES:
            argv += ["--emu", p]
        self.station = StationProcess(argv, self.out)
        self.machines = {}

    def tearDown(self):
        if self.station.proc and self.station.proc.poll() is None:
            self.station.proc.kill()
            self.station.proc.communicate()
        for pid, started in self.machines.values():
            if start_time(pid) == started:  # still that machine's tool: it and its QEMU, by its group
                print(f"emu_resume_test: ending the leftover emulated phone (pid {pid})", file=sys.stderr)
                os.killpg(pid, signal.SIGKILL)

    def note_machines(self):
        for serial, state in self.station.states().items():
            kept = state.get("transport") or {}
            if kept.get("pid"):
                self.machines[serial] = (kept["pid"], kept["start_time"])

    def test_killed_while_running_reporting_and_storing(self):
        t0 = time.monotonic()
        self.station.start().kill_when(lambda p: len(p) == 2 and set(p.values()) == {"running"}, "both running",
                                       seconds=120)
        self.note_machines()
        self.assertEqual(set(self.machines), set(TRUTH))
        for serial, (pid, started) in self.machines.items():
            self.assertEqual(start_time(pid), started, f"{serial}'s machine goes on without the station")

        # Started again: it reaches the machines again, and is killed while
        # it reports on the first log pulled.
        self.station.start().kill_when(lambda p: "report" in p.values(), "a phone reporting", seconds=180)

        # Again, while another writer holds the store: the station is killed
        # with the records on its disk.
        lock = sqlite3.connect(self.db, timeout=30, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        try:
            self.station.start().kill_when(lambda p: "judged" in p.values(), "a phone judged, its store held",
                                           seconds=180)
        finally:
            lock.execute("ROLLBACK")
            lock.close()

        status, out = self.station.start().finish(seconds=240)
        print(f"emu_resume_test: killed three times and resumed, done in {time.monotonic() - t0:.1f} s",
              file=sys.stderr)
        sys.stderr.write(out)
        self.assertEqual(status, 1, out)
        self.assertIn("resuming the unfinished session", out)
        runs = sqlite3.connect(self.db).execute("SELECT serial, verdict FROM runs").fetchall()
        self.assertEqual(sorted(runs), sorted(TRUTH.items()), "each phone's true verdict, once")
        session = self.station.session()
        for serial in TRUTH:
            with self.subTest(serial):
                with open(os.path.join(session, "phones", serial, "station.log")) as f:
                    notes = f.read()
                self.assertEqual(notes.count("tools/emu/emu --program"), 1, "its machine started once")
                self.assertIn("is still running: reached again", notes)
                pid, started = self.machines[serial]
                self.assertIsNone(start_time(pid), "its machine has ended")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "emu"))
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-emu-resume-test"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
