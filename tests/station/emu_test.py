#!/usr/bin/python3
"""The whole station on three emulated phones at once (tools/emu: QEMU booting
its own arm64 kernel; the tester runs only inside those guests): a booted
arm64 phone, one with a stuck bit injected at a known physical address, and
a 32-bit (armhf) phone started before boot completed, whose run ends in the
phone's restart. The failing phone must be FAIL with the injected address in
the store (SQLite, and a PostgreSQL server started here when one is
installed: the same rows), the JUnit file and the HTML page (read in
chromium where it is installed); the others PASS; the exit status 1.

  tests/station/emu_test.py --build BUILD --armhf ARMHF_PROGRAM --out DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import store  # noqa: E402
from support import STATION, Browser, Postgres, page_facts, postgres_bin  # noqa: E402

PHONES = ["EMU-PASS", "EMU-FAIL:inject", "EMU-RESTART:unbooted:armhf"]
TABLES = {"phones": "serial", "runs": "id", "failures": "id", "address_lines": "run_id, line"}
ARGS = None


def rows(url):
    s = store.Store(url)
    try:
        return {t: s.rows(f"SELECT * FROM {t} ORDER BY {key}") for t, key in TABLES.items()}
    finally:
        s.close()


class ThreePhones(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.realpath(ARGS.out)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        cls.pg = Postgres().start() if postgres_bin() else None
        if cls.pg is None:
            print("emu_test: no PostgreSQL server binary (postgresql): SQLite only", file=sys.stderr)
        cls.sqlite = os.path.join(out, "results.sqlite3")
        dbs = ["--db", cls.sqlite] + (["--db", cls.pg.create_db("line")] if cls.pg else [])
        argv = [STATION, "run", "--cycles", "2:1", "--station", "emu-line", "--out", out, "--poll", "1",
                "--timeout", "240", "--arm64", os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode"),
                "--armhf", ARGS.armhf, *dbs]
        for p in PHONES:
            argv += ["--emu", p]
        t0 = time.monotonic()
        cls.done = subprocess.run(argv, capture_output=True, text=True, timeout=290)
        cls.seconds = time.monotonic() - t0
        print(f"emu_test: the station ran three emulated phones at once in {cls.seconds:.1f} s", file=sys.stderr)
        sys.stderr.write(cls.done.stdout + cls.done.stderr)
        cls.session = next(os.path.join(out, d) for d in os.listdir(out) if os.path.isdir(os.path.join(out, d)))
        with open(os.path.join(cls.session, "phones", "EMU-FAIL", "emu", "summary.json")) as f:
            target = json.load(f)["fault_injection"]["target"]
        cls.phys = f"{target['phys']:#x}"

    @classmethod
    def tearDownClass(cls):
        if cls.pg:
            cls.pg.stop()

    def test_outcome(self):
        self.assertEqual(self.done.returncode, 1, "one phone failed")
        out = self.done.stdout
        for serial in ("EMU-PASS", "EMU-FAIL", "EMU-RESTART"):
            self.assertRegex(out, rf"\] {serial} +running +cycle 2 of 2")
        table = out[out.index("\nverdict "):].strip().split("\n")
        self.assertEqual([line.split()[:2] for line in table[1:4]],
                         [["FAIL", "EMU-FAIL"], ["PASS", "EMU-PASS"], ["PASS", "EMU-RESTART"]])
        self.assertIn(self.phys, table[1])
        with open(os.path.join(self.session, "session.json")) as f:
            phones = {p["serial"]: p for p in json.load(f)["phones"]}
        # The booted phones' exit statuses are their verdicts; the restart
        # leaves none.
        self.assertEqual({s: (p["build"], p["exit_status"], p["done"]) for s, p in phones.items()},
                         {"EMU-PASS": ("arm64", 0, 2), "EMU-FAIL": ("arm64", 1, 2), "EMU-RESTART": ("armhf", None, 2)})

    def test_store(self):
        lite = rows(self.sqlite)
        runs = {r["serial"]: r for r in lite["runs"]}
        self.assertEqual({s: r["verdict"] for s, r in runs.items()},
                         {"EMU-PASS": "PASS", "EMU-FAIL": "FAIL", "EMU-RESTART": "PASS"})
        # What each tester said: its build in the start line, its cycles in the result line.
        self.assertEqual({s: (r["requested_cycles"], r["done_cycles"], r["exit_status"]) for s, r in runs.items()},
                         {"EMU-PASS": (2, 2, 0), "EMU-FAIL": (2, 2, 1), "EMU-RESTART": (2, 2, None)})
        for r in runs.values():
            self.assertRegex(r["tester_build"] or "", r"^([0-9a-f]{12}(-dirty)?|unknown)$")
        failing = [f for f in lite["failures"] if f["run_id"] == runs["EMU-FAIL"]["id"]]
        self.assertTrue(failing)
        self.assertEqual({(f["phys"], f["bit"]) for f in failing}, {(self.phys, 4)})
        self.assertEqual([f for f in lite["failures"] if f["run_id"] != runs["EMU-FAIL"]["id"]], [])
        if self.pg:
            self.assertEqual(rows(self.pg.url("line")), lite)
        logs = [os.path.join(self.session, "phones", s, "ramcheck.log") for s in runs]
        done = subprocess.run([STATION, "import", "--db", self.sqlite, *logs], capture_output=True, text=True)
        self.assertEqual(done.stdout.count(", 0 new"), 3, done.stdout + done.stderr)

    def test_junit(self):
        suite = ET.parse(os.path.join(self.session, "junit.xml")).getroot().find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("3", "1", "0"))
        failure = next(c for c in suite.findall("testcase") if c.get("name") == "EMU-FAIL").find("failure")
        self.assertIn(self.phys, failure.text)

    def test_page(self):
        path = os.path.join(self.session, "index.html")
        with open(path) as f:
            text = f.read()
        row = re.search(r'<tr class="phone" data-serial="EMU-FAIL">.*?</tr>', text, re.S).group(0)
        self.assertIn(self.phys, row)
        if not Browser.available():
            print("emu_test: no chromium and chromedriver: the page read as text only", file=sys.stderr)
            return
        browser = Browser().start()
        try:
            browser.open(path)
            facts = page_facts(browser)
            self.assertEqual([r["serial"] for r in facts["rows"]][0], "EMU-FAIL")
            self.assertIn(self.phys, facts["rows"][0]["text"])
            self.assertTrue(facts["images"] and all(facts["images"]))
            browser.click('th[data-key="serial"]')
            self.assertEqual([r["serial"] for r in page_facts(browser)["rows"]],
                             ["EMU-FAIL", "EMU-PASS", "EMU-RESTART"])
        finally:
            browser.stop()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "arm64"))
    p.add_argument("--armhf", default=os.path.join(PROJECT, "build", "armhf", "ramcheck_mode", "ramcheck_mode"))
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-emu-test"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
