#!/usr/bin/python3
"""The station's page of a phone without a battery: its temperature row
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
            cells = {}
            for serial, missing in (("EMU", True), ("PHONE", False), ("NOREPORT", None)):
                folder = os.path.join(d, serial)
                r = runner.PhoneResult(serial, folder=folder, verdict="PASS", reason="2 of 2 cycles", peak_temp=35)
                if missing is not None:
                    r.report_json = os.path.join(d, f"{serial}.json")
                    runs = [{"battery_missing": not missing}, {"battery_missing": missing}]
                    with open(r.report_json, "w") as f:
                        json.dump({"logs": [{"runs": runs}]}, f)
                page.write_phone(folder, serial, result=r, session_title="S1")
                with open(os.path.join(folder, "index.html")) as f:
                    cells[serial] = f.read().split("<th>peak</th><td>", 1)[1].split("</td>")[0]
            self.assertEqual(cells, {"EMU": "35 °C, no battery", "PHONE": "35 °C", "NOREPORT": "35 °C"})

    def test_a_verdict_not_yet_stored_is_still_under_test(self):
        """Judged but not yet in the stores (hundreds of phones ending at
        once queue there): a grey tile that says so, never a green PASS."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "index.html")
            page.write(path, [], "line-1", "S1", "2026-12-21T08:00:00+00:00", "3:1", open_=True,
                       pending=[{"serial": "P1", "phase": "PASS", "cycle": 3, "of": 3}])
            with open(path) as f:
                tile = f.read().split('data-serial="P1"', 1)[1].split("</a>")[0]
            self.assertIn('data-verdict="running"', tile)
            self.assertIn('<span class="state">PASS (storing)</span>', tile)


if __name__ == "__main__":
    unittest.main()
