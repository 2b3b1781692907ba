#!/usr/bin/python3
"""The station's pages in a real browser (Debian's chromium, headless,
through chromedriver) on a line's screen, 1366 px wide: the overview of
300 phones fits it without a sideways scrollbar, FAIL and INCOMPLETE tiles
come first, each filter shows only its phones (timed: the load and each
filter), and a failing phone's page shows its address, its charts at a
width that reads, and a link to every file kept for it."""
import os
import shutil
import sys
import tempfile
import time
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import page, runner, session  # noqa: E402
from support import Browser, page_facts, phone_facts  # noqa: E402

CHART = os.path.join(PROJECT, "docs", "report-temperatures.png")
WIDE = "R58M" + "W" * 40  # a long serial still fits its tile


def results(folder):
    """300 phones: every tenth FAIL, one in 50 INCOMPLETE, the rest PASS; 20 still under test."""
    done, pending = [], []
    for i in range(300):
        serial = WIDE if i == 7 else f"R58M{i:04d}"
        phone = session.phone_folder(folder, serial)
        if i % 15 == 14:
            pending.append({"serial": serial, "phase": "running", "cycle": 2, "of": 20, "errors": 0})
        elif i % 10 == 9:
            done.append(runner.PhoneResult(serial, folder=phone, verdict="FAIL", reason="9 failure reports",
                                           analysis=f"one weak bit: bit 4 of one word (phys 0x4{i:07x}0)",
                                           requested=20, done=20, tested_mb=5000, total_mb=7561, duration_s=3000,
                                           addresses=[f"0x4{i:07x}0"]))
        elif i % 50 == 3:
            done.append(runner.PhoneResult(serial, folder=phone, verdict="INCOMPLETE", reason="timed out",
                                           requested=20, done=3))
        else:
            done.append(runner.PhoneResult(serial, folder=phone, verdict="PASS", reason="20 cycle lines",
                                           requested=20, done=20, tested_mb=5000, total_mb=7561, duration_s=3000,
                                           peak_temp=41))
    return done, pending


@unittest.skipUnless(Browser.available(), "no chromium and chromedriver (Debian's chromium, chromium-driver)")
class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.done, cls.pending = results(cls.tmp)
        failing = cls.failing = next(r for r in cls.done if r.verdict == "FAIL")
        cls.counts = {v: sum(r.verdict == v for r in cls.done) for v in ("FAIL", "INCOMPLETE", "PASS")}
        cls.counts.update(running=len(cls.pending), all=300)
        os.makedirs(os.path.join(failing.folder, "charts"))
        failing.charts = [os.path.join(failing.folder, "charts", "run-run1-temperatures.png")]
        shutil.copy(CHART, failing.charts[0])
        for name in ("ramcheck.log", "console.txt", "station.log", "report.json"):
            with open(os.path.join(failing.folder, name), "w") as f:
                f.write("x\n")
        page.write_phone(failing.folder, failing.serial, result=failing, session_title="S1")
        cls.path = os.path.join(cls.tmp, "index.html")
        page.write(cls.path, cls.done, "line-1", "S1", "2026-12-21T08:00:00+00:00", "20:0", pending=cls.pending)
        cls.browser = Browser(size=(1366, 768)).start()

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        shutil.rmtree(cls.tmp)

    def test_overview(self):
        t0 = time.monotonic()
        self.browser.open(self.path)
        loaded = time.monotonic() - t0
        facts = page_facts(self.browser)
        self.assertFalse(facts["sideways"], "no horizontal scrollbar at 1366 px")
        self.assertEqual(len(facts["tiles"]), 300)
        verdicts = [t["verdict"] for t in facts["tiles"]]
        self.assertEqual(verdicts, sorted(verdicts, key=["FAIL", "INCOMPLETE", "running", "PASS"].index))
        self.assertLessEqual(max(t["width"] for t in facts["tiles"]), 400)
        c = self.counts
        self.assertIn(f"300 phones: {c['FAIL']} FAIL, {c['INCOMPLETE']} INCOMPLETE, {c['PASS']} PASS, 20 under test",
                      " ".join(facts["summary"].split()))
        self.assertLess(loaded, 5, "300 phones load quickly")
        times = {}
        for kind in ("FAIL", "INCOMPLETE", "running", "PASS", "all"):
            count = self.counts[kind]
            with self.subTest(kind):
                t0 = time.monotonic()
                self.browser.click(f'nav button[data-filter="{kind}"]')
                shown = page_facts(self.browser)["tiles"]
                times[kind] = time.monotonic() - t0
                self.assertEqual(len(shown), count)
                self.assertTrue(kind == "all" or {t["verdict"] for t in shown} == {kind})
                self.assertTrue(self.browser.script("return location.hash").endswith(kind))
        self.assertLess(max(times.values()), 2, times)
        inside = self.browser.script("""
          var t = performance.now(), b = document.querySelector('nav button[data-filter="FAIL"]');
          b.click(); document.body.offsetHeight;
          var filtered = performance.now() - t, n = performance.getEntriesByType("navigation")[0];
          return [n.loadEventEnd - n.startTime, filtered];""")
        print(f"browser_test: 300 phones loaded in {loaded:.2f} s ({inside[0]:.0f} ms in the page), filtered in "
              f"{', '.join(f'{k} {v * 1000:.0f} ms' for k, v in times.items())} with each WebDriver call "
              f"({inside[1]:.1f} ms in the page)", file=sys.stderr)
        if os.environ.get("STATION_SHOTS"):
            self.browser.click('nav button[data-filter="all"]')
            with open(os.path.join(os.environ["STATION_SHOTS"], "overview.png"), "wb") as f:
                f.write(self.browser.screenshot())

    def test_phone_page(self):
        self.browser.open(self.path)
        self.browser.click(f'#grid a[data-serial="{self.failing.serial}"]')
        facts = phone_facts(self.browser)
        self.assertIn(self.failing.addresses[0], facts["text"])
        self.assertIn("one weak bit", facts["text"])
        self.assertEqual(sorted(facts["links"]), ["charts/run-run1-temperatures.png", "console.txt", "ramcheck.log",
                                                  "report.json", "station.log"])
        self.assertEqual(len(facts["images"]), 1)
        self.assertGreaterEqual(facts["images"][0], 900, "the chart at a size that reads")
        self.assertFalse(self.browser.script("return document.documentElement.scrollWidth > "
                                             "document.documentElement.clientWidth"))
        if os.environ.get("STATION_SHOTS"):
            with open(os.path.join(os.environ["STATION_SHOTS"], "phone.png"), "wb") as f:
                f.write(self.browser.screenshot())


if __name__ == "__main__":
    unittest.main()
