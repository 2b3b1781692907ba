#!/usr/bin/python3
"""The station killed and started again, over a scripted adb client
(fake_adb.py: each phone a folder, the station's own shell commands run
there for real, the pushed tester fake_tester.py started detached by the
station's wrapper, so that it outlives the station as on a phone). The
station is killed by SIGKILL while its phones push, run, pull and store,
and started again with the same command each time: every phone must end
with its true verdict, once in the store, with one tester started on it
and never two at once; the page, JUnit and session files are whole and
rewritten as phones finish. Every fake tester still running at the end is
ended by its pid."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from support import FAKE_ADB, FAKE_TESTER, STATION, FakeLab, StationProcess, fixture  # noqa: E402


class Station(StationProcess):
    """The station started as the line starts it, over the lab's phones."""

    def __init__(self, lab, out, *extra):
        super().__init__([STATION, "run", "--cycles", "3:1", "--adb", FAKE_ADB, "--arm64", FAKE_TESTER, "--out", out,
                          "--poll", "0.2", "--station", "line-1", *extra], out, lab.env())


class Killed(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="station-resume-")
        self.lab = FakeLab(os.path.join(self.tmp, "lab"))
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        self.lab.stop()  # any fake tester still running, by its pid
        subprocess.run(["rm", "-rf", self.tmp])

    def test_killed_at_every_phase(self):
        truth = {"QUICK": "PASS", "PASSES": "PASS", "FAILS": "FAIL", "RESTARTS": "PASS"}
        self.lab.add("QUICK", fixture("clean.log", "QUICK"), seconds=0.3)
        self.lab.add("PASSES", fixture("clean.log", "PASSES"), seconds=8)
        self.lab.add("FAILS", fixture("weak_bit.log", "FAILS"), seconds=8, status=1)
        self.lab.add("RESTARTS", fixture("clean.log", "RESTARTS"), seconds=8, restart=True, booted=False)
        db = os.path.join(self.out, "results.sqlite3")
        station = Station(self.lab, self.out)

        # Pushing: adb's pushes take their time.
        self.lab.save(push_delay=2)
        station.start().kill_when(lambda p: len(p) == 4 and set(p.values()) == {"push"}, "all four pushing")
        self.lab.save(push_delay=0)

        # Running: the quick phone is judged and stored meanwhile, and the
        # session's files say so while the others still run.
        station.start().kill_when(lambda p: p.get("QUICK") == "stored" and
                                  all(p.get(s) == "running" for s in ("PASSES", "FAILS", "RESTARTS")), "running")
        session = station.session()
        with open(os.path.join(session, "session.json")) as f:
            live = json.load(f)
        self.assertTrue(live["open"])
        self.assertEqual({p["serial"]: p.get("verdict", p["phase"]) for p in live["phones"]},
                         {"QUICK": "PASS", "PASSES": "running", "FAILS": "running", "RESTARTS": "running"})
        cases = ET.parse(os.path.join(session, "junit.xml")).getroot().iter("testcase")
        self.assertEqual([c.get("name") for c in cases], ["QUICK"])

        # Pulling: the testers end while the station is away; then the pulls are slow.
        self.lab.save(pull_delay=2)
        end = time.monotonic() + 60
        while not all(self.lab.testers(s)[-1:] and self.lab.testers(s)[-1][0] == "end" for s in truth):
            self.assertLess(time.monotonic(), end, "the testers never ended")
            time.sleep(0.1)
        station.start().kill_when(lambda p: "pull" in p.values(), "pulling")
        self.lab.save(pull_delay=0)

        # Storing: another writer holds the store (reading it stays open to
        # the station); the records are on the station's disk meanwhile.
        lock = sqlite3.connect(db, timeout=30, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        try:
            station.start().kill_when(lambda p: "judged" in p.values(), "a phone judged, its store held")
        finally:
            lock.execute("ROLLBACK")
            lock.close()

        status, out = station.start().finish()
        self.assertIn("resuming the unfinished session", out)
        self.assertEqual(status, 1, out)
        runs = sqlite3.connect(db).execute("SELECT serial, verdict, reason FROM runs ORDER BY serial").fetchall()
        self.assertEqual(sorted(r[:2] for r in runs), sorted(truth.items()), f"each phone's true verdict, once: {runs}")
        for serial in truth:
            with self.subTest(serial):
                events = self.lab.testers(serial)
                self.assertEqual([e[0] for e in events], ["start", "end"], "one tester, started once")
        with open(os.path.join(session, "session.json")) as f:
            final = json.load(f)
        self.assertFalse(final["open"])
        self.assertEqual({p["serial"]: (p["verdict"], p["phase"]) for p in final["phones"]},
                         {s: (v, "stored") for s, v in truth.items()})
        suite = ET.parse(os.path.join(session, "junit.xml")).getroot().find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("4", "1", "0"))
        # A station started again on a finished session begins a new one.
        self.assertEqual(Station(self.lab, self.out, "--resume").start().finish()[0], 2)

    def test_never_a_second_tester(self):
        """A second station on other output, while the first one's tester
        runs on the phone: the phone itself says a tester runs there."""
        self.lab.add("BUSY", fixture("clean.log", "BUSY"), seconds=3)
        first = Station(self.lab, self.out).start()
        first.kill_when(lambda p: p.get("BUSY") == "running", "running")
        other = Station(self.lab, os.path.join(self.tmp, "other"))
        status, out = other.start().finish()
        self.assertEqual(status, 3, out)
        self.assertIn("a tester is already running on the phone (pid", out)
        status, out = first.start().finish()
        self.assertEqual(status, 0, out)
        self.assertEqual([e[0] for e in self.lab.testers("BUSY")], ["start", "end"])


if __name__ == "__main__":
    unittest.main()
