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


if __name__ == "__main__":
    unittest.main()
