#!/usr/bin/python3
"""The station's page of a phone without a battery: its temperature cell
says so, from the report's battery_missing, as the report's chart does."""
import json
import os
import sys
import tempfile
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import page, runner  # noqa: E402


class Battery(unittest.TestCase):
    def test_a_phone_without_battery_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            results = []
            for serial, missing in (("EMU", True), ("PHONE", False), ("NOREPORT", None)):
                r = runner.PhoneResult(serial, folder=d, verdict="PASS", reason="2 of 2 cycles", peak_temp=35)
                if missing is not None:
                    r.report_json = os.path.join(d, f"{serial}.json")
                    runs = [{"battery_missing": not missing}, {"battery_missing": missing}]
                    with open(r.report_json, "w") as f:
                        json.dump({"logs": [{"runs": runs}]}, f)
                results.append(r)
            path = os.path.join(d, "index.html")
            page.write(path, results, "line-1", "S1", "2026-12-21T08:00:00+00:00", "2:1")
            with open(path) as f:
                text = f.read()
            cells = {serial: text[text.index(f'data-serial="{serial}"'):].split('class="temp"', 1)[1].split("</td>")[0]
                     for serial in ("EMU", "PHONE", "NOREPORT")}
            self.assertTrue(cells["EMU"].endswith(">35 °C, no battery"), cells["EMU"])
            self.assertTrue(cells["PHONE"].endswith(">35 °C"), cells["PHONE"])
            self.assertTrue(cells["NOREPORT"].endswith(">35 °C"), cells["NOREPORT"])


if __name__ == "__main__":
    unittest.main()
