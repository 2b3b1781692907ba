#!/usr/bin/python3
"""What a line over adb sees, on emulated phones (tools/emu/emu --idle with
the faults of its adb modes), in one station run over the real adb client,
each phone with the verdict docs/station.md gives it:

  ADB-DAEMON   the daemon killed mid-run and away for 20 s       PASS
  ADB-FORWARD  the forward closed mid-run for 20 s (refused)     PASS
  ADB-GONE     started before boot completed; its restart ends
               the machine, so it never comes back               INCOMPLETE
  ADB-FULL     /data/local/tmp a full tmpfs: the push fails      INCOMPLETE
  ADB-UNAUTH   the daemon never accepts the host's key           INCOMPLETE

While the forward is closed the test ends the adb server too (another tool
on the station, or `adb kill-server`): the new server knows no phone, so
the phones away come back only because the station connects them again.

  tests/station/adb_faults_test.py --build BUILD --out DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

import adb_phones
from adb_phones import PROJECT, STATION

PHONES = {"ADB-DAEMON": ["--booted", "--adb-drop", "daemon:20"],
          "ADB-FORWARD": ["--booted", "--adb-drop", "forward:20"],
          "ADB-GONE": [],
          "ADB-FULL": ["--booted", "--local-tmp-size", "4m"],
          "ADB-UNAUTH": ["--booted", "--adb-unauthorized"]}
RECONNECT = 45  # the station's wait for a phone away; the drops are 20 s
ARGS = None


class LineFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.realpath(ARGS.out)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        cls.adb = adb_phones.adbtest.Adb()
        cls.phones = adb_phones.start_phones(PHONES, os.path.join(out, "phones"), timeout=560)
        cls.serial = {name: p.serial for name, p in cls.phones.items()}
        cls.server_ended = None
        try:
            reachable = [p for name, p in cls.phones.items() if name != "ADB-UNAUTH"]
            lines = adb_phones.wait_listed(cls.adb, reachable)
            if any(not line or line.split()[1] != "device" for line in lines.values()):
                raise RuntimeError(f"phones not listed: {lines}")
            serials = adb_phones.guests_only(cls.adb, reachable) + [cls.serial["ADB-UNAUTH"]]
            # A storage that is full, as a phone's can be.
            cls.adb.run("shell", "dd if=/dev/zero of=/data/local/tmp/filler bs=64k; df /data/local/tmp",
                        serial=cls.serial["ADB-FULL"], timeout=60)
            cls.out = os.path.join(out, "station")
            cls.stdout, cls.status, cls.seconds = cls.run_station(serials)
        finally:
            for p in cls.phones.values():
                p.stop()
            cls.adb.close()
        sys.stderr.write(cls.stdout)
        print(f"adb_faults_test: the station ran five phones over adb in {cls.seconds:.1f} s", file=sys.stderr)
        with open(os.path.join(adb_phones.session_dir(cls.out), "session.json")) as f:
            cls.results = {p["serial"]: p for p in json.load(f)["phones"]}

    @classmethod
    def run_station(cls, serials):
        """The station's run, its output read as it comes: once the forward
        phone is away, the adb server is ended."""
        argv = [STATION, "run", "--out", cls.out, "--station", "adb-faults", "--cycles", "10:1", "--poll", "1",
                "--timeout", "240", "--reconnect", str(RECONNECT),
                "--arm64", os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode")]
        for s in serials:
            argv += ["--serial", s]
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=cls.adb.env)
        lines = []
        timer = threading.Timer(540, proc.kill)  # a station that hangs ends the test, not the suite
        timer.start()
        forward = cls.serial["ADB-FORWARD"]
        for line in proc.stdout:
            lines.append(line)
            if cls.server_ended is None and re.search(rf"\] {re.escape(forward)} +away ", line):
                cls.server_ended = time.monotonic() - t0
                cls.adb.run("kill-server", timeout=20)
        status = proc.wait()
        timer.cancel()
        return "".join(lines), status, time.monotonic() - t0

    def result(self, name):
        return self.results[self.serial[name]]

    def station_log(self, name):
        with open(os.path.join(self.result(name)["folder"], "station.log")) as f:
            return f.read()

    def test_exit_status(self):
        self.assertEqual(self.status, 3, "incomplete phones and none failed")

    def test_dropped_and_back(self):
        self.assertIsNotNone(self.server_ended, "the forward phone never went away")
        for name in ("ADB-DAEMON", "ADB-FORWARD"):
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual((r["verdict"], r["exit_status"], r["done"]), ("PASS", 0, 10), r["reason"])
                self.assertRegex(self.stdout, rf"\] {re.escape(self.serial[name])} +away ")
                drop = self.phones[name].read("guest", "adb-drop.txt")
                self.assertRegex(drop, r"dropped at .* s\nback at .* s\n")
                # The server ended meanwhile knew it no more: the station connected it again (the
                # server's own retries may finish that connection once the daemon answers).
                self.assertIn(f"is a phone over TCP and the adb server does not list it: adb connect "
                              f"{self.serial[name]}: ", self.station_log(name))
        with open(os.path.join(self.phones["ADB-FORWARD"].out, "host.log")) as f:
            host = f.read()
        self.assertIn("adb forward off: host forwarding rule for tcp:127.0.0.1:", host)
        self.assertIn("adb forward on", host)

    def test_never_back(self):
        r = self.result("ADB-GONE")
        self.assertEqual(r["verdict"], "INCOMPLETE")
        self.assertRegex(r["reason"], rf"^the phone disappeared during cycle \d+ of 10: .*, not back within "
                         rf"{RECONNECT} s$")
        self.assertEqual(self.phones["ADB-GONE"].summary()["ended"]["kind"], "restart")

    def test_full_storage(self):
        r = self.result("ADB-FULL")
        self.assertEqual(r["verdict"], "INCOMPLETE")
        self.assertRegex(r["reason"], r"^push: adb push ramcheck_mode: adb: error: failed to copy .*: remote No space "
                         r"left on device$")
        self.assertEqual(self.station_log("ADB-FULL").count(" push "), 1, "a full storage is not tried again")

    def test_unauthorized(self):
        r = self.result("ADB-UNAUTH")
        self.assertEqual(r["verdict"], "INCOMPLETE")
        # adb's own words after it: "(adb connect: failed to authenticate to HOST:PORT)"
        self.assertTrue(r["reason"].startswith("connect: adb says the phone is unauthorized"), r["reason"])
        self.assertIn(f"adb connect {self.serial['ADB-UNAUTH']}: failed to authenticate",
                      self.station_log("ADB-UNAUTH"))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "emu"), help="an arm64 phone build tree")
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-adb-faults"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
