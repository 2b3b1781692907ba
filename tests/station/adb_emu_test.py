#!/usr/bin/python3
"""The station over the real adb client, on three emulated phones at once,
each reached as a line reaches a phone over the network (adb connect
127.0.0.1:PORT to the phone's own adb daemon): a booted phone with a stuck
bit injected at a known physical address, a booted phone, and one started
before boot completed, whose run ends in the phone's restart and which
comes back booted (tools/emu/emu --restart-boots). `adb devices -l` lists
the three; then the adb server is ended, so that the station, on a server
that knows none of them, connects each itself. The failing phone must be
FAIL with the injected address in the store, the JUnit file and the page;
the others PASS, the restarted one from the log it left before its
restart; the station's exit status 1.

  tests/station/adb_emu_test.py --build BUILD --out DIR
"""
import argparse
import json
import os
import re
import shutil
import sys
import unittest
import xml.etree.ElementTree as ET

import adb_phones
from adb_phones import PROJECT

sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))
from stationlib import store  # noqa: E402

PHONES = {"ADB-FAIL": ["--booted", "--inject"], "ADB-PASS": ["--booted"], "ADB-RESTART": ["--restart-boots"]}
ARGS = None


class ThreePhonesOverAdb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.realpath(ARGS.out)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        cls.adb = adb_phones.adbtest.Adb()
        cls.phones = adb_phones.start_phones(PHONES, os.path.join(out, "phones"), timeout=280)
        try:
            cls.listed = adb_phones.wait_listed(cls.adb, cls.phones.values())
            cls.devices = cls.adb.run("devices", "-l").stdout.decode()
            serials = adb_phones.guests_only(cls.adb, cls.phones.values())
            cls.adb.run("kill-server", timeout=20)
            cls.out = os.path.join(out, "station")
            cls.done, cls.seconds = adb_phones.run_station(
                cls.adb, serials, cls.out, os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode"),
                "--cycles", "2:1", "--poll", "1", "--timeout", "240", "--reconnect", "120")
        finally:
            for p in cls.phones.values():
                p.stop()
            cls.adb.close()
        sys.stderr.write(cls.done.stdout + cls.done.stderr)
        print(f"adb_emu_test: the station ran three phones over adb at once in {cls.seconds:.1f} s", file=sys.stderr)
        cls.session = adb_phones.session_dir(cls.out)
        with open(os.path.join(cls.session, "session.json")) as f:
            cls.results = {p["serial"]: p for p in json.load(f)["phones"]}
        cls.serial = {name: p.serial for name, p in cls.phones.items()}
        target = cls.phones["ADB-FAIL"].summary()["fault_injection"]["target"]
        cls.phys = f"{target['phys']:#x}" if target else None

    def phone_folder(self, name):
        return os.path.join(self.session, self.results[self.serial[name]]["folder"])

    def test_listed_by_adb(self):
        for name, line in self.listed.items():
            self.assertRegex(line or "", r"^127\.0\.0\.1:\d+ +device product:emu model:Emulated_phone ", name)
        listed = [line.split()[0] for line in self.devices.splitlines()[1:] if line.strip()]
        self.assertEqual(sorted(listed), sorted(self.serial.values()))

    def test_outcome(self):
        self.assertEqual(self.done.returncode, 1, "one phone failed")
        self.assertIsNotNone(self.phys, "the injection found no slot announcement in the station's console")
        table = self.done.stdout[self.done.stdout.index("\nverdict "):].strip().split("\n")
        self.assertEqual(table[1].split()[:2], ["FAIL", self.serial["ADB-FAIL"]])  # FAIL first
        self.assertEqual({line.split()[1]: line.split()[0] for line in table[1:4]},
                         {self.serial["ADB-FAIL"]: "FAIL", self.serial["ADB-PASS"]: "PASS",
                          self.serial["ADB-RESTART"]: "PASS"})
        self.assertIn(self.phys, table[1])
        # The booted phones' exit statuses are their verdicts; the restart leaves none.
        self.assertEqual({name: (self.results[s]["exit_status"], self.results[s]["done"])
                          for name, s in self.serial.items()},
                         {"ADB-FAIL": (1, 2), "ADB-PASS": (0, 2), "ADB-RESTART": (None, 2)})

    def test_store_junit_page(self):
        s = store.Store(os.path.join(self.out, "results.sqlite3"))
        try:
            runs = {r["serial"]: r for r in s.rows("SELECT * FROM runs")}
            failures = s.rows("SELECT phys, bit FROM failures")
        finally:
            s.close()
        # A phone is who the station talked to (adb's address); the serial
        # number its log states is kept beside it.
        self.assertEqual({k: (r["log_serial"], r["verdict"]) for k, r in runs.items()},
                         {self.serial["ADB-FAIL"]: ("ADB-FAIL", "FAIL"), self.serial["ADB-PASS"]: ("ADB-PASS", "PASS"),
                          self.serial["ADB-RESTART"]: ("ADB-RESTART", "PASS")})
        self.assertEqual({(f["phys"], f["bit"]) for f in failures}, {(self.phys, 4)})
        suite = ET.parse(os.path.join(self.session, "junit.xml")).getroot().find("testsuite")
        failure = next(c for c in suite.findall("testcase") if c.get("name") == self.serial["ADB-FAIL"])
        self.assertIn(self.phys, failure.find("failure").text)
        with open(os.path.join(self.session, "index.html")) as f:
            row = re.search(rf'<tr class="phone" data-serial="{re.escape(self.serial["ADB-FAIL"])}">.*?</tr>',
                            f.read(), re.S).group(0)
        self.assertIn(self.phys, row)

    def test_restart_came_back_booted(self):
        phone = self.phones["ADB-RESTART"]
        self.assertEqual(phone.summary()["boots"], 2)
        self.assertIn("sys.boot_completed=1", phone.read("root", "data", "fake-android", "properties"))
        with open(os.path.join(self.phone_folder("ADB-RESTART"), "station.log")) as f:
            self.assertIn("the phone restarted", f.read())
        with open(os.path.join(self.phone_folder("ADB-RESTART"), "ramcheck.log")) as f:
            self.assertIn("Test PASSED: 2 of 2 cycles", f.read())

    def test_each_phone_connected_by_the_station(self):
        for name, serial in self.serial.items():
            with open(os.path.join(self.phone_folder(name), "station.log")) as f:
                self.assertIn(f"{serial} is a phone over TCP and the adb server does not list it: adb connect "
                              f"{serial}: connected to {serial}", f.read(), name)

    def test_ui_stopped_and_started_on_booted_phones(self):
        for name in ("ADB-FAIL", "ADB-PASS"):
            sets = self.phones[name].summary()["properties_set"]
            self.assertEqual([p for p in sets if "zygote" in p], ["ctl.stop zygote", "ctl.start zygote"], name)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "emu"), help="an arm64 phone build tree")
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-adb-test"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
