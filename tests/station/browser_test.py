#!/usr/bin/python3
"""The station's HTML page in a real browser (Debian's chromium, headless,
through chromedriver): it renders with its charts, the verdicts are big,
FAIL rows come first, every column sorts on a click of its header, and the
failing phone's row shows its address."""
import os
import shutil
import sys
import tempfile
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import page, runner  # noqa: E402
from support import Browser, page_facts  # noqa: E402

CHART = os.path.join(PROJECT, "docs", "report-failures.png")


def order(browser):
    return [r["serial"] for r in page_facts(browser)["rows"]]


@unittest.skipUnless(Browser.available(), "no chromium and chromedriver (Debian's chromium, chromium-driver)")
class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        folder = os.path.join(cls.tmp, "B2")
        os.makedirs(folder)
        chart = os.path.join(folder, "failures.png")
        shutil.copy(CHART, chart)
        results = [
            runner.PhoneResult("C3", verdict="PASS", reason="20 cycle lines", requested=20, done=20, tested_mb=4096,
                               total_mb=7561, duration_s=3000, peak_temp=41),
            runner.PhoneResult("A1", verdict="INCOMPLETE", reason="timed out after 7200 s during cycle 3 of 20",
                               requested=20, done=3, tested_mb=900, total_mb=3812, duration_s=7200),
            runner.PhoneResult("B2", verdict="FAIL", reason="9 failure reports",
                               analysis="one weak bit: bit 4 of one word (phys 0x438e9190, slot 0 word 0x64)",
                               requested=20, done=20, tested_mb=28, total_mb=1024, duration_s=20, peak_temp=35,
                               charts=[chart], addresses=["0x438e9190"]),
        ]
        cls.path = os.path.join(cls.tmp, "index.html")
        page.write(cls.path, results, "line-1", "S1", "2026-12-21T08:00:00+00:00", "20:0")
        cls.browser = Browser().start()
        cls.browser.open(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        shutil.rmtree(cls.tmp)

    def test_renders(self):
        facts = page_facts(self.browser)
        self.assertEqual(facts["title"], "ramcheck station line-1: S1")
        self.assertEqual([(r["serial"], r["verdict"]) for r in facts["rows"]],
                         [("B2", "FAIL"), ("A1", "INCOMPLETE"), ("C3", "PASS")])
        self.assertTrue(facts["images"] and all(facts["images"]), "every chart loaded")
        self.assertGreaterEqual(facts["verdictSize"], 24, "a big verdict")
        row = facts["rows"][0]["text"]
        for part in ("0x438e9190", "28 of 1024 MB", "20 of 20", "35 °C", "0:20"):
            self.assertIn(part, row)
        shot = self.browser.screenshot()
        self.assertEqual(shot[:8], b"\x89PNG\r\n\x1a\n")

    def test_sorts(self):
        self.browser.open(self.path)
        cases = [("serial", ["A1", "B2", "C3"]), ("serial", ["C3", "B2", "A1"]),
                 ("memory", ["B2", "A1", "C3"]),  # 28 < 900 < 4096: by number, not by text
                 ("duration", ["B2", "C3", "A1"]), ("duration", ["A1", "C3", "B2"]),
                 ("verdict", ["B2", "A1", "C3"]), ("verdict", ["C3", "A1", "B2"])]
        for key, want in cases:
            with self.subTest(key):
                self.browser.click(f'th[data-key="{key}"]')
                self.assertEqual(order(self.browser), want)


if __name__ == "__main__":
    unittest.main()
