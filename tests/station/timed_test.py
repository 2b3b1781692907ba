#!/usr/bin/python3
"""The station's timed runs (run --minutes): the tester's argument and the
time-out it states, the verdict the report gives on the run's log (a run
that reached its time passes, one the power key stopped before it does
not), the time asked and run in the store, the page's time left, and the
progress line's, over scripted adb phones (fake_adb.py) whose testers
write the timed fixtures' logs."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import page, runner  # noqa: E402
from stationlib.progress import Progress  # noqa: E402
from support import FAKE_ADB, FAKE_TESTER, STATION, FakeLab  # noqa: E402

FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")
REPORT = os.path.join(PROJECT, "tools", "report", "ramcheck-report")


def fixture(name, serial):
    """A timed fixture log of SERIAL's, asking for 3 s as the station will."""
    with open(os.path.join(FIXTURES, name), "rb") as f:
        data = f.read()
    return (data.replace(b"ro.boot.serialno=VPHONE0001", f"ro.boot.serialno={serial}".encode())
            .replace(b"budget=600s", b"budget=3s").replace(b" of 10:00, ", b" of 0:03, "))


class TimedRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="station-timed-")
        cls.lab = FakeLab(os.path.join(cls.tmp, "lab"))
        cls.lab.add("REACHED", fixture("timed_passed.log", "REACHED"), seconds=0.6)
        cls.lab.add("STOPPED", fixture("timed_stopped.log", "STOPPED"), seconds=0.6, status=3)
        cls.out = os.path.join(cls.tmp, "out")
        cls.db = os.path.join(cls.out, "results.sqlite3")
        cls.done = subprocess.run([STATION, "run", "--adb", FAKE_ADB, "--arm64", FAKE_TESTER, "--out", cls.out,
                                   "--poll", "0.2", "--minutes", "0.05:2", "--serial", "REACHED", "--serial",
                                   "STOPPED"], capture_output=True, text=True, timeout=120, env=cls.lab.env())
        cls.session = os.path.join(cls.out, next(n for n in os.listdir(cls.out) if not n.endswith(".sqlite3")))

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_argument_and_time_out(self):
        out = self.done.stdout + self.done.stderr
        self.assertEqual(self.done.returncode, 3, out)
        self.assertIn("argument time:0.05:2", out)
        self.assertIn("each phone's time-out is 10:03: the time asked plus a margin of 10:00", out)
        with open(os.path.join(self.session, "session.json")) as f:
            plan = json.load(f)["plan"]
        self.assertEqual((plan["argument"], plan["cycles"], plan["budget_s"], plan["timeout"]),
                         ("time:0.05:2", 0, 3, 603))
        self.assertRegex(out, r"REACHED +Line Phone 8 +104 in 0:03 of 0:03 ")

    def test_report_and_station_agree(self):
        """The verdicts in the store are the report's on each pulled log."""
        db = sqlite3.connect(self.db)
        db.row_factory = sqlite3.Row
        rows = {r["serial"]: r for r in db.execute("SELECT * FROM runs")}
        db.close()
        got = {s: (r["verdict"], r["requested_cycles"], r["done_cycles"], r["budget_s"], r["time_run_s"])
               for s, r in rows.items()}
        self.assertEqual(got, {"REACHED": ("PASS", None, 104, 3, 3), "STOPPED": ("INCOMPLETE", None, 2, 3, 0)})
        self.assertIn("stopped by the power key after 2 cycles in 0:00 of 0:03", rows["STOPPED"]["reason"])
        self.assertIn("2 cycles in 0:00 of 0:03: the time asked not reached", rows["STOPPED"]["reason"])
        for serial, row in rows.items():
            log = os.path.join(self.session, "phones", serial, "ramcheck.log")
            brief = subprocess.run([REPORT, "--brief", log], capture_output=True, text=True).stdout.split("\t")
            self.assertEqual(brief[3], row["verdict"], serial)

    def test_page(self):
        with open(os.path.join(self.session, "index.html")) as f:
            text = f.read()
        self.assertIn('<th data-key="left" data-type="number">Time left</th>', text)
        row = text[text.index('data-serial="REACHED"'):].split("</tr>")[0]
        self.assertIn('<td class="left" data-sort="0">done: 0:03 of 0:03</td>', row)
        self.assertIn("104 in 0:03 of 0:03", row)


class TimeLeft(unittest.TestCase):
    def test_page_and_progress_show_the_time_left(self):
        """Under test: what is left of the time, 0:00 once spent (its last
        cycle runs); a cycle count's page has no such column."""
        now = [100.0]
        progress = Progress(["P1", "P2"], tty=True, clock=lambda: now[0])
        progress.update("P1", phase="running", ends=now[0] + 125.4)
        progress.update("P2", phase="running", ends=now[0] + 5)
        now[0] += 10
        self.assertEqual((progress.left("P1"), progress.left("P2")), (115.4, 0.0))
        self.assertTrue(progress.line("P1").endswith("  left 1:55"), progress.line("P1"))
        progress.update("P2", phase="pull")
        self.assertIsNone(progress.left("P2"), "a phone whose tester ended has no time left")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "index.html")
            args = ("line-1", "S1", "2026-12-21T08:00:00+00:00")
            page.write(path, [], *args, "time:2:1", pending=[("P1", "running", progress.left("P1"))], budget=120)
            with open(path) as f:
                text = f.read()
            self.assertIn('<td class="left" data-sort="115">1:55</td>', text)
            page.write(path, [runner.PhoneResult("P3", verdict="PASS")], *args, "2:1", pending=[("P1", "running")])
            with open(path) as f:
                self.assertNotIn("Time left", f.read())


if __name__ == "__main__":
    unittest.main()
