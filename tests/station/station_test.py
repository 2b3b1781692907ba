#!/usr/bin/python3
"""The station (tools/station/ramcheck-station) without a phone: the adb
side's command lines and its reading of adb's answers (fixtures/adb/, and
the real client where one is installed), the verdict rules, what it reads
from logs, the runner over scripted phones in parallel, the SQLite store
with its views, import, JUnit XML and the page's escaping."""
import dataclasses
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from ramlog import runscan  # noqa: E402
from ramlog.places import LOG_PLACES  # noqa: E402
from stationlib import adb, outcome, page, report, runner, show, store, text, work  # noqa: E402
from stationlib.progress import Progress  # noqa: E402
from stationlib.record import RunRecord  # noqa: E402
from stationlib.transport import Device, Poll, Tester, TransportError  # noqa: E402
from support import STATION, fixture, free_port  # noqa: E402

FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")
ADB_ANSWERS = os.path.join(HERE, "fixtures", "adb")
CACHE, FALLBACK = LOG_PLACES


def answer(name):
    with open(os.path.join(ADB_ANSWERS, name)) as f:
        return f.read()


def shell(cmd):
    return f"{cmd}; r=$?; echo; echo @rc=$r"


class ScriptedAdb:
    """The adb client's side of a conversation: each call must be the next
    expected command line, and gets its recorded answer."""

    def __init__(self, test, calls):
        self.test, self.calls = test, list(calls)

    def __call__(self, argv, timeout):
        self.test.assertTrue(self.calls, f"unexpected call {argv}")
        want, reply = self.calls.pop(0)
        self.test.assertEqual(argv, want)
        return reply


def ok(text=""):
    return 0, f"{text}\n@rc=0\n", ""


class AdbAnswers(unittest.TestCase):
    def test_devices(self):
        self.assertEqual(adb.parse_devices(answer("devices-none.txt") + answer("daemon-start.txt")), [])
        found = {d.serial: d for d in adb.parse_devices(answer("devices-several.txt"))}
        self.assertEqual({s: d.state for s, d in found.items()},
                         {"R58M12ABCDE": "device", "0123456789ABCDEF": "unauthorized", "emulator-5554": "offline",
                          "192.168.1.20:5555": "device", "RECOVER0001": "recovery",
                          "HT7A1B234567": "no permissions (user in plugdev group; are your udev rules wrong?); see "
                                          "[http://developer.android.com/tools/device.html]"})
        self.assertEqual(found["R58M12ABCDE"].info, {"usb": "1-1.2", "product": "falcon", "model": "Line_Phone_8",
                                                     "device": "falcon", "transport_id": "3"})
        self.assertEqual(found["HT7A1B234567"].info, {"usb": "1-1.4", "transport_id": "5"})

    def test_shell_answers(self):
        """The command's own status comes from the marker; without it, adb
        failed, and whether trying again may help is read from its words."""
        cases = [
            ("a value", (0, "arm64-v8a\n\n@rc=0\n", ""), (0, "arm64-v8a")),
            ("an old phone's pty", (0, "arm64-v8a\r\n\r\n@rc=0\r\n", ""), (0, "arm64-v8a")),
            ("no newline before the marker", (0, "abc\n@rc=1\n", ""), (1, "abc")),
            ("an old adbd: exit status 0, the command's 3", (0, "\n@rc=3\n", ""), (3, "")),
            ("not found", (1, "", answer("shell-not-found.txt")), ("gone", True)),
            ("offline", (1, "", answer("shell-offline.txt")), ("gone", True)),
            ("closed", (1, "", answer("shell-closed.txt")), ("transient", True)),
            ("unauthorized", (1, "", answer("shell-unauthorized.txt")), ("transient", False)),
            ("timed out", (None, "", ""), ("transient", True)),
        ]
        for name, reply, want in cases:
            with self.subTest(name):
                t = adb.AdbTransport(run=ScriptedAdb(self, [(["adb", "-s", "S", "shell", shell("getprop x")], reply)]))
                if isinstance(want[0], int):
                    self.assertEqual(t.sh("S", "getprop x", root=False), want)
                    continue
                with self.assertRaises(TransportError) as e:
                    t.sh("S", "getprop x", root=False)
                self.assertEqual(getattr(e.exception, want[0]), want[1], str(e.exception))

    def test_root(self):
        s = ["adb", "-s", "S"]
        cases = [
            ("adbd runs as root", [(s + ["shell", shell("id -u")], ok("0"))], "adbd"),
            ("adb root on a userdebug build", [
                (s + ["shell", shell("id -u")], ok("2000")),
                (s + ["root"], (0, answer("root-restarting.txt"), "")),
                (s + ["wait-for-device"], (0, "", "")),
                (s + ["shell", shell("id -u")], ok("0"))], "adbd"),
            ("su on a user build", [
                (s + ["shell", shell("id -u")], ok("2000")),
                (s + ["root"], (1, "", answer("root-production.txt"))),
                (s + ["shell", shell("su -c 'id -u'")], ok("0"))], "su"),
            ("neither", [
                (s + ["shell", shell("id -u")], ok("2000")),
                (s + ["root"], (1, "", answer("root-production.txt"))),
                (s + ["shell", shell("su -c 'id -u'")],
                 (0, "/system/bin/sh: su: inaccessible or not found\n\n@rc=127\n", ""))],
             "no root: adbd cannot run as root in production builds, and no su"),
        ]
        for name, calls, want in cases:
            with self.subTest(name):
                t = adb.AdbTransport(run=ScriptedAdb(self, calls))
                if want in ("adbd", "su"):
                    self.assertEqual(t.root("S"), want)
                else:
                    with self.assertRaises(TransportError) as e:
                        t.root("S")
                    self.assertEqual(str(e.exception), want)

    def test_command_lines(self):
        """A run through su: every root command wrapped once, the run started
        detached, the log copied where the shell user can pull it."""
        s = ["adb", "-s", "S"]
        d = adb.DIR
        su = lambda cmd: s + ["shell", shell("su -c " + __import__("shlex").quote(cmd))]  # noqa: E731
        t = adb.AdbTransport(run=ScriptedAdb(self, [
            (su(f"rm -rf {d}"), ok()),
            (s + ["shell", shell(f"mkdir -p {d}")], ok()),
            (s + ["push", "/build/ramcheck_mode", f"{d}/ramcheck_mode"], (0, "1 file pushed", "")),
            (s + ["push", adb.WRAPPER, f"{d}/run.sh"], (0, "1 file pushed", "")),
            (su(f"chmod 755 {d}/ramcheck_mode {d}/run.sh"), ok()),
            (su(f"cd {d} && mkdir {d}/launched && if command -v setsid >/dev/null; then setsid nohup sh {d}/run.sh "
                f"20:0 </dev/null >/dev/null 2>&1 & else nohup sh {d}/run.sh 20:0 </dev/null >/dev/null 2>&1 & fi"),
             ok()),
            (su(f"[ -f /cache/ramcheck.log ] && cp /cache/ramcheck.log {d}/pull.tmp && chmod 644 {d}/pull.tmp"),
             ok()),
            (s + ["pull", f"{d}/pull.tmp", "/out/ramcheck.log"], (0, "1 file pulled", "")),
            (su(f"rm -f {d}/pull.tmp"), ok()),  # no copy of the log left on the phone
            (su(f"[ -f /data/local/tmp/ramcheck.log ] && cp /data/local/tmp/ramcheck.log {d}/pull.tmp && "
                f"chmod 644 {d}/pull.tmp"), (0, "\n@rc=1\n", "")),
            (su(f"rm -f {d}/pull.tmp"), ok()),
            (su(f"rm -rf {d}"), ok()),
            (s + ["shell", shell(f"mkdir -p {d}")], ok()),
            (s + ["push", "/build/ramcheck_mode", f"{d}/ramcheck_mode"], (1, "", answer("push-not-found.txt"))),
        ]))
        t.mode["S"] = "su"
        t.install("S", "/build/ramcheck_mode")
        t.start("S", "20:0", 100)
        self.assertTrue(t.fetch("S", CACHE, "/out/ramcheck.log"))
        self.assertFalse(t.fetch("S", FALLBACK, "/out/ramcheck.log"))
        with self.assertRaises(TransportError) as e:
            t.install("S", "/build/ramcheck_mode")
        self.assertTrue(e.exception.gone)
        self.assertEqual(str(e.exception), "adb push ramcheck_mode: adb: error: failed to get feature set: "
                                           "device 'NOSUCH' not found")
        self.assertEqual(adb.parse_meminfo(answer("meminfo.txt")), 7561)

    def test_status_answers(self):
        mark = adb.MARK
        cases = [
            ("running", f"b1\n{mark}\n{mark}\nalive\n{mark}\nprinting cycle: 3 of 20  errors:0\n",
             ("running", None, "printing cycle: 3 of 20  errors:0\n")),
            ("exited", f"b1\n{mark}\n1\n{mark}\n{mark}\nbye\n", ("exited", 1, "bye\n")),
            ("restarted", f"b2\n{mark}\n{mark}\n{mark}\n", ("restarted", None, "")),
            ("exited, then restarted", f"b2\n{mark}\n0\n{mark}\n{mark}\n", ("exited", 0, "")),
            ("neither running nor a status", f"b1\n{mark}\n{mark}\n{mark}\n", ("vanished", None, "")),
            ("the console holds the mark", f"b1\n{mark}\n{mark}\nalive\n{mark}\nx\n{mark}\ny",
             ("running", None, f"x\n{mark}\ny")),
        ]
        for name, answer_, want in cases:
            with self.subTest(name):
                p = adb.parse_poll(answer_, "b1")
                self.assertEqual((p.state, p.status, p.console), want)
        self.assertEqual(adb.parse_log_lines("/cache/ramcheck.log 83\n/data/local/tmp/ramcheck.log    7\n/etc/x 3\n"),
                         {CACHE: 83, FALLBACK: 7})

    def test_tester_answers(self):
        """Whether a tester runs on the phone, read there: the wrapper's pid
        whose command line is the tester's, or any other one pidof finds; a
        pid that another program has taken since is no tester."""
        mark = adb.MARK
        cases = [
            ("none", f"\n{mark}\n\n{mark}\n{mark}\n", (None, False, None, [])),
            ("running", f"4242\n{mark}\n./ramcheck_mode 20:0 \n{mark}\n{mark}\n4242\n", (4242, True, None, [])),
            ("ended", f"4242\n{mark}\n\n{mark}\n1\n{mark}\n", (4242, False, 1, [])),
            ("its pid taken by another program", f"4242\n{mark}\n/system/bin/surfaceflinger \n{mark}\n{mark}\n",
             (4242, False, None, [])),
            ("another tester, started by hand", f"\n{mark}\n\n{mark}\n{mark}\n777\n", (None, True, None, [777])),
        ]
        for name, text_, want in cases:
            with self.subTest(name):
                found = adb.parse_tester(text_)
                self.assertEqual((found.pid, found.running, found.status, found.others), want)
        t = adb.AdbTransport(run=ScriptedAdb(self, [(["adb", "-s", "S", "shell", shell(adb.AdbTransport.TESTER)],
                                                     ok(f"4242\n{mark}\n./ramcheck_mode 2:1\n{mark}\n{mark}\n"))]))
        self.assertTrue(t.tester("S").running)


@unittest.skipUnless(shutil.which("adb"), "no adb client (Debian's adb package)")
class RealAdbClient(unittest.TestCase):
    """Debian's adb client on a server of its own (a private port): no phone."""

    def setUp(self):
        self.env = os.environ.get("ANDROID_ADB_SERVER_PORT")
        os.environ["ANDROID_ADB_SERVER_PORT"] = str(free_port())

    def tearDown(self):
        subprocess.run(["adb", "kill-server"], capture_output=True, timeout=30)
        if self.env is None:
            del os.environ["ANDROID_ADB_SERVER_PORT"]
        else:
            os.environ["ANDROID_ADB_SERVER_PORT"] = self.env

    def test_no_phone(self):
        t = adb.AdbTransport(timeout=30)
        self.assertEqual(t.devices(), [])
        for call in (lambda: t.getprop("NOSUCH", "ro.product.cpu.abi"), lambda: t.root("NOSUCH")):
            with self.assertRaises(TransportError) as e:
                call()
            self.assertTrue(e.exception.gone, str(e.exception))
        self.assertFalse(t.wait_back("NOSUCH", 1))

    def test_calls_outside_the_terminal_group(self):
        """A Ctrl-C at the station's terminal must not kill the adb calls in
        flight: a poll killed so would end the phone's run before its tester
        is stopped."""
        status, out, _ = adb.run_command([sys.executable, "-c", "import os; print(os.getpgrp())"], 30)
        self.assertEqual(status, 0)
        self.assertNotEqual(int(out), os.getpgrp())


def report_run(verdict="PASS", reason="2 cycle lines", ending="last_cycle_line", signal=None, last_cycle=2,
               cycle_lines=2):
    return {"verdict": verdict, "reason": reason, "ending": ending, "signal": signal, "last_cycle": last_cycle,
            "cycle_lines": cycle_lines}


def with_result(line):
    s = runscan.RunScan(1, None)
    s.line(line.encode())
    return s


class Verdicts(unittest.TestCase):
    def test_rules(self):
        passed = with_result("Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB")
        cases = [
            # name, report's run, scan, cycles asked, exit status, trouble, verdict, in the reason
            ("all agree", report_run(), passed, 3, 0, None, "PASS", "2 cycle lines"),
            ("a build without result lines exits 0 after a failure", report_run("FAIL", "9 failure reports"), None,
             3, 0, None,
             "FAIL", "9 failure reports"),
            ("exit status 1 against a passing report", report_run(), None, 3, 1, None, "FAIL", "exit status 1"),
            ("the result line says incomplete", report_run(),
             with_result("Test INCOMPLETE: 3 of 3 cycles, errcnt=0, 72 MB, log not written"), 3, 3, None,
             "INCOMPLETE", "result line says Test INCOMPLETE"),
            ("the result line's cycles count", report_run(),
             with_result("Test PASSED: 2 of 3 cycles, errcnt=0, 72 MB"), 3, 0, None, "INCOMPLETE", "2 of 3 cycles"),
            ("fewer cycles than asked", report_run(last_cycle=1), None, 20, 0, None, "INCOMPLETE",
             "2 of 20 cycles done"),
            ("a run without cycle line", report_run(cycle_lines=0, last_cycle=None), None, 3, None, None,
             "INCOMPLETE", "0 of 3"),
            ("SIGTERM", report_run(ending="interrupted", signal=15, last_cycle=0), None, 3, 15, None, "INCOMPLETE",
             "interrupted by SIGTERM after 1 cycle"),
            ("SIGBUS", report_run(ending="interrupted", signal=7), None, 3, 7, None, "FAIL",
             "crashed (SIGBUS): an uncorrectable memory error"),
            ("exit 1 is SIGHUP when the log says so", report_run(ending="interrupted", signal=1), None, 3, 1, None,
             "INCOMPLETE", "SIGHUP"),
            ("exit 4 is SIGILL when the log says so", report_run(ending="interrupted", signal=4), None, 3, 4, None,
             "FAIL", "SIGILL"),
            ("exit 4: the restart request returned", report_run(last_cycle=2), None, 3, 4, None, "PASS",
             "2 cycle lines"),
            ("killed (SIGKILL: no handler, no note)", report_run(), None, 3, 137, None, "INCOMPLETE", "SIGKILL"),
            ("SIGSEGV without a note", report_run(), None, 3, 11, None, "FAIL", "SIGSEGV"),
            ("cannot start", report_run(cycle_lines=0, last_cycle=None), None, None, 255, None, "INCOMPLETE",
             "could not start"),
            ("the station's trouble", report_run(), passed, 3, 0, "timed out after 60 s", "INCOMPLETE",
             "timed out"),
            ("failure evidence beats trouble", report_run("FAIL", "2 failure reports"), None, 3, None,
             "timed out after 60 s", "FAIL", "2 failure reports"),
            ("no run", None, None, 3, 0, None, "INCOMPLETE", "no run of this station"),
            # 5: the property tool failed while the thermal services were stopped
            # or started; the result line still says what the memory test found.
            ("exit 5: the property tool failed", report_run(), passed, 3, 5, None, "INCOMPLETE",
             "the property tool (setprop) failed"),
            ("exit 5 is SIGTRAP when the log says so", report_run(ending="interrupted", signal=5), None, 3, 5, None,
             "INCOMPLETE", "interrupted by signal 5"),
            ("exit 5 beside a failing report", report_run("FAIL", "9 failure reports"), None, 3, 5, None, "FAIL",
             "9 failure reports"),
            ("interrupted by SIGTERM, ended by SIGSEGV", report_run(ending="interrupted", signal=15), None, 3, 139,
             None, "FAIL", "crashed (SIGSEGV)"),
        ]
        for name, run, scan, asked, status, trouble, verdict, part in cases:
            with self.subTest(name):
                got, reason, _ = outcome.judge(run, scan, asked, status, trouble)
                self.assertEqual(got, verdict, reason)
                self.assertIn(part, reason)
        _, reason, _ = outcome.judge(report_run(ending="interrupted", signal=5), None, 3, 5)
        self.assertNotIn("property tool", reason, "SIGTRAP's note tells it from the property tool's status")

    def test_timed_rules(self):
        """A timed run (--minutes) passes only when its result line says its
        time, the one asked, was reached with a whole cycle."""
        cases = [
            # name, result line (None: none), time asked, verdict, in the reason
            ("its time reached", "Test PASSED: 14 cycles in 30:05 of 30:00, errcnt=0, 840 MB", 1800, "PASS",
             "2 cycle lines"),
            ("stopped before its time", "Test INCOMPLETE: 3 cycles in 4:12 of 30:00, errcnt=0, 840 MB, stopped by "
             "the power key", 1800, "INCOMPLETE", "3 cycles in 4:12 of 30:00: the time asked not reached"),
            ("a PASSED line short of its time", "Test PASSED: 3 cycles in 4:12 of 30:00, errcnt=0, 840 MB", 1800,
             "INCOMPLETE", "the time asked not reached"),
            ("another time than asked", "Test PASSED: 14 cycles in 30:05 of 30:00, errcnt=0, 840 MB", 600,
             "INCOMPLETE", "the tester's result line is of 30:00, not the 10:00 asked"),
            ("a cycle count's line", "Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB", 1800, "INCOMPLETE",
             "no result line of a timed run (30:00 asked)"),
            ("no result line", None, 1800, "INCOMPLETE", "no result line of a timed run"),
        ]
        for name, line, budget, verdict, part in cases:
            with self.subTest(name):
                got, reason, _ = outcome.judge(report_run(), with_result(line) if line else None, None, 0,
                                               budget=budget)
                self.assertEqual(got, verdict, reason)
                self.assertIn(part, reason)


def report_of(path):
    with tempfile.TemporaryDirectory() as d:
        return report.runs(report.run(path, os.path.join(d, "r.json")))


class ReportFormat(unittest.TestCase):
    def test_only_format_2_or_later_is_read(self):
        """JSON of version 1 passed crashed and cut-short runs: refused, as is
        anything that is not the report's; a later version is read."""
        cases = [({"format": "ramcheck-report", "version": 1, "logs": []}, "version 1, not ramcheck-report version 2"),
                 ({"format": "other", "version": 2}, "'other' version 2"), ([], "not an object"),
                 ({"format": "ramcheck-report", "version": 3, "logs": []}, None)]
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "report")
            for data, refused in cases:
                with self.subTest(data=data), unittest.mock.patch.object(report, "REPORT", fake):
                    with open(fake, "w") as f:
                        f.write("#!/bin/sh\n# --json PATH: the answer\n"
                                f"echo '{json.dumps(data)}' > \"$3\"\n")
                    os.chmod(fake, 0o755)
                    if refused is None:
                        self.assertEqual(report.run("x.log", os.path.join(d, "r.json")), data)
                        continue
                    with self.assertRaises(OSError) as e:
                        report.run("x.log", os.path.join(d, "r.json"))
                    self.assertIn(refused, str(e.exception))


class LogReading(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def scan(self, path):
        runs = report_of(path)
        return runs, runscan.scan(path, [r["first_line"] for r in runs])

    def test_failures_agree_with_the_report(self):
        path = os.path.join(FIXTURES, "weak_bit.log")
        with tempfile.TemporaryDirectory() as d:
            facts = report.run(path, os.path.join(d, "r.json"))["logs"][0]["runs"][0]["failures"]
        (scan,) = runscan.scan(path, [1])
        bits = {}
        for (test, kind, phys, virt, bit), n in scan.failures.items():
            if bit is not None:
                bits[str(bit)] = bits.get(str(bit), 0) + n
        self.assertEqual(bits, facts["bits"]["failed"])
        self.assertEqual({k[2] for k in scan.failures}, {w["phys"] for w in facts["words"]})
        self.assertEqual(sum(scan.failures.values()), facts["reports"])
        self.assertEqual(scan.peak_temp, 35)

    def test_address_lines_as_the_report_names_them(self):
        """Pages whose offsets differ in one bit name that address line only
        where a word holds another's value or the address-bus test agrees."""
        pages = {"offset_bits": {"above_page": [15]}}
        cases = [(pages, []),
                 ({**pages, "aliased": [{"word": "0x1000", "value_of": "0x9000", "line": 15}]},
                  [(15, "aliased_pages")]),
                 ({**pages, "aliased": [{"word": "0x1000", "value_of": "0x1010", "line": None}]}, []),
                 ({**pages, "address_bus": [{"word": "0x2000"}]}, [(15, "address_bus"), (15, "aliased_pages")]),
                 ({"address_bus": [{"word": "0x3"}]}, [])]
        for failures, lines in cases:
            with self.subTest(failures):
                self.assertEqual(report.address_lines(failures), lines)
        with tempfile.TemporaryDirectory() as d:
            facts = report.run(os.path.join(FIXTURES, "alias.log"), os.path.join(d, "r.json"))["logs"][0]["runs"][0]
        self.assertIn("address line", facts["failures"]["analysis"])
        self.assertTrue(report.address_lines(facts["failures"]))

    def test_fingerprints(self):
        """The same run has the same fingerprint in a longer copy of its log
        (the phone appended runs), whatever came before it, and another when
        one of its lines differs; lines are counted as the report counts them
        (a huge line and a line that is not UTF-8 are one line each)."""
        clean, weak = fixture("clean.log"), fixture("weak_bit.log")
        garbage = b"\x00" * 5000 + b"\n" + b"\xff\xfe not text\n"
        logs = {"alone": clean + garbage, "appended": clean + garbage + weak,
                "changed": clean.replace(b"errcnt=0, ts0=31", b"errcnt=0, ts0=32", 1) + garbage + weak}
        prints = {}
        for name, data in logs.items():
            runs, scans = self.scan(self.write(name, data))
            prints[name] = [s.fingerprint for s in scans]
            if name == "appended":
                self.assertEqual([r["first_line"] for r in runs], [1, 77])
                self.assertEqual(sum(scans[1].failures.values()), 9, "the second run's failures, counted past "
                                 "the long line")
        self.assertEqual(prints["alone"][0], prints["appended"][0])
        self.assertNotEqual(prints["alone"][0], prints["changed"][0])
        self.assertEqual(prints["appended"][1], prints["changed"][1])

    def test_lines_read_as_the_report_reads_them(self):
        """The station reads a run's lines through the report's grammar: a
        start line with a field the report does not know, a value of nine
        hexadecimal digits (no value the program writes: malformed, no
        failure) and a temperature of five digits read the same in both."""
        clean = fixture("clean.log")
        bad_value = (b"-ddr_random_value_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7f3a1c000190) "
                     b"is 0x123456789 (intended 0x00000000)\n")
        cases = [
            ("a field the report does not know", clean.replace(
                b"Running...\n", b"Running...\nTest START: cycles=2 slots=1 page=4096 ram=2048MB build=abc x.y=1\n", 1),
             (2, 2048, 0, 35)),
            ("nine hexadecimal digits", clean + bad_value, (None, None, 0, 35)),
            ("a five-digit temperature", clean.replace(b"ts0=31", b"ts0=12345", 1), (None, None, 0, 12345)),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                path = self.write("drift.log", data)
                with tempfile.TemporaryDirectory() as d:
                    run = report.run(path, os.path.join(d, "r.json"))["logs"][0]["runs"][0]
                (scan,) = runscan.scan(path, [run["first_line"]])
                start = scan.start or {}
                temps = [t for series in run["series"]["sensors"].values() for t in series if t is not None]
                reported = (run["requested_cycles"], run["ram_mb"], run["failures"]["reports"] if run["failures"]
                            else 0, max(temps))
                read = (start.get("cycles"), start.get("ram_mb"), sum(scan.failures.values()), scan.peak_temp)
                self.assertEqual(reported, want)
                self.assertEqual(read, reported)

    def test_start_and_result_lines(self):
        data = fixture("clean.log").replace(
            b"Running...\n", b"Running...\nTest START: cycles=3 slots=2 page=16384 ram=3812MB build=4c7ce9f1a2b3-dirty"
                             b" mode=thorough\n", 1) + b"Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB\n"
        runs, (scan,) = self.scan(self.write("new.log", data))
        self.assertEqual(scan.start, {"cycles": 3, "slots": 2, "page": 16384, "ram_mb": 3812,
                                      "build": "4c7ce9f1a2b3-dirty", "mode": "thorough"})
        self.assertEqual((scan.result["verdict"], scan.result["done"], scan.result["of"]), ("PASS", 3, 3))
        self.assertIn(runs[0]["last_line"], (data.count(b"\n") - 1, data.count(b"\n")),
                      "the result line belongs to the run, whether the report knows it or not")


class Scripted:
    """A phone for the runner, scripted: its adb state, ABI, the answers of
    its status reads in turn (the last one repeats), its console and logs."""

    def __init__(self, serial, state="device", abi="arm64-v8a", polls=None, log=None, place=CACHE, console=None,
                 before=None, flaky=0, back=False, planted=None, broken=None, unbooted=False, busy=False,
                 found_pid=None, launching=False):
        self.serial, self.state, self.abi = serial, state, abi
        self.polls = list(polls or [Poll("running", console="printing cycle: 1 of 3  errors:0\n"),
                                    Poll("exited", status=0)])
        self.log, self.place, self.planted = log, place, planted
        self.console = console if console is not None else "PAGE_SIZE=4096\nprinting cycle: 3 of 3  errors:0\n"
        self.before = before or {}
        self.flaky, self.back, self.broken, self.unbooted, self.busy = flaky, back, broken, unbooted, busy
        self.found_pid = found_pid  # a tester the phone shows before this station started one
        self.launching = launching  # a start of a killed station on its way: its tester shows up late
        self.calls = []


class ScriptedTransport:
    name = "scripted"
    console = "console"

    def __init__(self, phones):
        self.phones = {p.serial: p for p in phones}
        self.lock = threading.Lock()

    def _call(self, serial, what):
        p = self.phones[serial]
        with self.lock:
            p.calls.append(what)
        if p.broken == what:
            raise RuntimeError("a fault of the station's own")
        return p

    def devices(self):
        return [Device(s, p.state, {"model": "Line_Phone_8"}) for s, p in self.phones.items() if p.state]

    def root(self, serial):
        self._call(serial, "root")
        return "adbd"

    def getprop(self, serial, key):
        p = self._call(serial, "getprop")
        if p.flaky:
            p.flaky -= 1
            raise TransportError("error: closed", transient=True)
        return {"ro.product.cpu.abi": p.abi, "ro.product.cpu.abilist": p.abi,
                "sys.boot_completed": "" if p.unbooted else "1"}.get(key, "")

    def mem_total_mb(self, serial):
        return 7561

    def boot_id(self, serial):
        return "boot-1"

    def log_lines(self, serial):
        p = self._call(serial, "log_lines")
        if p.calls.count("log_lines") == 1:
            return p.before
        return {place: data.count(b"\n") for place, data in ((p.place, p.log), (FALLBACK, p.planted)) if data}

    def install(self, serial, program):
        self._call(serial, "install")

    def ui(self, serial, on):
        self._call(serial, f"ui {'on' if on else 'off'}")

    def start(self, serial, arg, seconds, claimed=False):
        self._call(serial, f"start {arg}")

    def claim(self, serial):
        p = self._call(serial, "claim")
        return not p.launching and not any(c.startswith("start") for c in p.calls)

    def tester(self, serial):
        p = self._call(serial, "tester")
        started = any(c.startswith("start") for c in p.calls)
        if p.found_pid or (p.launching and "claim" in p.calls):
            return Tester(pid=p.found_pid or 4343, running=True)
        return Tester(pid=4242 if started else None, running=bool(p.busy), others=[999] if p.busy else [])

    def cleanup(self, serial):
        self._call(serial, "cleanup")

    def keep(self, serial):
        return {}

    def restore(self, serial, kept):
        pass

    def poll(self, serial, boot_id):
        p = self._call(serial, "poll")
        return p.polls.pop(0) if len(p.polls) > 1 else p.polls[0]

    def stop(self, serial):
        p = self._call(serial, "stop")
        p.polls = [Poll("exited", status=15)]
        return True

    def wait_back(self, serial, seconds):
        return self._call(serial, "wait_back").back

    def fetch(self, serial, remote, local):
        p = self._call(serial, f"fetch {remote}")
        data = {"console": p.console.encode(), p.place: p.log}
        if p.planted:
            data[FALLBACK] = p.planted
        if data.get(remote) is None:
            return False
        with open(local, "wb") as f:
            f.write(data[remote])
        return True

    def close(self):
        pass


class Runner(unittest.TestCase):
    """Every scripted phone in one station run, all at once."""

    def test_phones_in_parallel(self):
        running = Poll("running", console="printing cycle: 1 of 3  errors:0\n")
        CLEAN = "2 cycle lines with errcnt 0 up to cycle 2"  # noqa: N806
        gone = Poll("gone", text="error: device 'GONE' not found")
        weak_then_clean = fixture("weak_bit.log", "OLDRUNS") + fixture("clean.log", "OLDRUNS")
        phones = [
            # serial, how it goes, verdict, in the reason
            (Scripted("PASSES", log=fixture("clean.log", "PASSES")), "PASS", CLEAN),
            (Scripted("FAILS", log=fixture("weak_bit.log", "FAILS")), "FAIL", "9 failure reports"),
            (Scripted("RESTARTS", log=fixture("clean.log", "RESTARTS"), polls=[running, Poll("restarted")],
                      unbooted=True), "PASS", CLEAN),
            (Scripted("PANICS", log=fixture("clean.log", "PANICS"), polls=[running, Poll("restarted")]),
             "INCOMPLETE", "the phone restarted during cycle 1 of 3 before the tester exited"),
            (Scripted("SIGTERM", log=fixture("interrupted.log", "SIGTERM"), polls=[Poll("exited", status=15)]),
             "INCOMPLETE", "interrupted by SIGTERM after 1 cycle"),
            (Scripted("GONE", polls=[running, gone]), "INCOMPLETE",
             "the phone disappeared during cycle 1 of 3: error: device 'GONE' not found"),
            (Scripted("BACK", log=fixture("clean.log", "BACK"), back=True,
                      polls=[running, gone, running, Poll("exited", status=0)]), "PASS", CLEAN),
            (Scripted("SLOW", log=fixture("clean.log", "SLOW"), polls=[running]), "INCOMPLETE",
             "timed out after 1 s during cycle 1 of 3"),
            (Scripted("FLAKY", log=fixture("clean.log", "FLAKY"), flaky=2), "PASS", CLEAN),
            (Scripted("UNAUTH", state="unauthorized"), "INCOMPLETE", "accept the USB debugging prompt"),
            (Scripted("ABSENT", state=None), "INCOMPLETE", "not attached, and not back within"),
            (Scripted("X86", abi="x86_64"), "INCOMPLETE", "no tester build for ABI x86_64"),
            (Scripted("FALLBACK", log=fixture("clean.log", "FALLBACK"), place=FALLBACK,
                      console="PAGE_SIZE=4096\nlog_open: no writable /cache, log file: /data/local/tmp/ramcheck.log\n"),
             "PASS", CLEAN),
            # The tester wrote nothing to /cache; a passing log planted in /data/local/tmp grew.
            (Scripted("PLANTED", log=fixture("weak_bit.log", "PLANTED"), before={CACHE: 83},
                      planted=fixture("clean.log", "PLANTED")),
             "INCOMPLETE", "the log holds no run started by this station"),
            (Scripted("OLDRUNS", log=weak_then_clean, before={CACHE: 83}), "PASS", CLEAN),
            (Scripted("NOLOG", log=None), "INCOMPLETE", "no test log on the phone (/cache/ramcheck.log)"),
            (Scripted("CRASH", log=None, polls=[Poll("exited", status=11)]), "FAIL", "the tester crashed (SIGSEGV)"),
            # No log to judge: the exit status says why all the same.
            (Scripted("SETPROP", log=None, polls=[Poll("exited", status=5)]), "INCOMPLETE",
             "the property tool (setprop) failed while stopping or starting the thermal services"),
            (Scripted("BROKEN", broken="install"), "INCOMPLETE", "station error in push: RuntimeError"),
            # The UI does not come back after the pull: the pulled log is judged all the same.
            (Scripted("NOUI", log=fixture("weak_bit.log", "NOUI"), broken="ui on"), "FAIL", "9 failure reports"),
        ]
        t = ScriptedTransport([p for p, _, _ in phones])
        with tempfile.TemporaryDirectory() as out:
            plan = runner.Plan(arg="3:2", cycles=3, programs={"arm64": "/build/arm64", "armhf": None}, out=out,
                               station="line-1", session="S1", timeout=1, reconnect=0.05, poll=0.01,
                               retry_pause=0.01)
            stream = io.StringIO()
            progress = Progress([p.serial for p, _, _ in phones], stream=stream, tty=False)
            results = {r.serial: r for r in runner.run_all(t, list(t.phones), plan, progress, len(phones),
                                                           lambda s, text: None)}
            for p, verdict, part in phones:
                with self.subTest(p.serial):
                    r = results[p.serial]
                    self.assertEqual(r.verdict, verdict, r.reason)
                    self.assertIn(part, r.reason)
                    self.assertLessEqual(sum(c.startswith("start") for c in p.calls), 1, "never started twice")
                    self.assertIn(r.verdict, [x.verdict for x in r.records])
            self.assertEqual(results["FAILS"].addresses, ["0x14f25b8d0"], "slot 0's word 0x1234")
            self.assertEqual(len(results["OLDRUNS"].records), 1, "only the run this station started")
            self.assertIn("stop", t.phones["SLOW"].calls)
            self.assertEqual(t.phones["RESTARTS"].calls.count("root"), 2, "root again after the restart")
            self.assertEqual(t.phones["PASSES"].calls[-1], "ui on", "the UI is started again")
            self.assertNotIn("ui off", t.phones["RESTARTS"].calls, "no UI before boot completed")
            self.assertEqual(results["PASSES"].records[0].serial, "PASSES")
            # Piped: each phone's start and its verdict, and a phone's leaving adb and coming back; nothing more.
            lines = stream.getvalue().splitlines()
            events = {}
            for line in lines:
                events.setdefault(line.split()[2], []).append(line.split()[3])
            self.assertEqual((events["BACK"], events["GONE"]), (["connect", "away", "running", "PASS"],
                                                                ["connect", "away", "INCOMPLETE"]))
            self.assertEqual(len(lines), 2 * len(phones) + 3, stream.getvalue())
            self.assertRegex(stream.getvalue(), r"\] PASSES +connect .*\n(.*\n)*\[ *0:0\d\] PASSES +PASS +"
                                                r"cycle 1 of 3  errors 0  0:0\d\n")
            table = text.final_table(list(results.values())).splitlines()
            order = [line.split()[0] for line in table[1:-1]]
            self.assertEqual(order, sorted(order, key=["PASS", "INCOMPLETE", "FAIL"].index), "FAIL last")
            self.assertEqual(table[-1], "20 phones: 3 FAIL, 11 INCOMPLETE, 6 PASS")
            failing = results["FAILS"].records[0]
            self.assertEqual({f[2] for f in failing.failures}, set(results["FAILS"].addresses))

    def plan(self, out, **kw):
        return runner.Plan(arg="3:2", cycles=3, programs={"arm64": "/build/arm64", "armhf": None}, out=out,
                           station="line-1", session="S1", timeout=kw.pop("timeout", 5), reconnect=0.05, poll=0.01,
                           retry_pause=0.01, **kw)

    def test_resumed(self):
        """A station started again goes on from each phone's saved phase: it
        starts a tester only where the phone shows none, watches one that
        runs, and says so when the phone's run cannot be accounted for."""
        running = Poll("running", console="printing cycle: 2 of 3  errors:0\n")
        clean = fixture("clean.log", "R")
        cases = [
            # phone, saved phase, its pid, verdict, in the reason, started
            (Scripted("PUSHING", log=clean), "push", None, "PASS", "2 cycle lines", True),
            (Scripted("STARTING", log=clean), "start", None, "PASS", "2 cycle lines", True),
            (Scripted("STARTED", log=clean, found_pid=4242, polls=[running, Poll("exited", status=0)]), "start", None,
             "PASS", "2 cycle lines", False),
            # Killed while its start was on its way: the launch is the late start's, watched.
            (Scripted("LATE", log=clean, launching=True, polls=[running, Poll("exited", status=0)]), "start", None,
             "PASS", "2 cycle lines", False),
            (Scripted("WATCHED", log=clean, found_pid=4242, polls=[running, Poll("exited", status=0)]), "running",
             4242, "PASS", "2 cycle lines", False),
            (Scripted("ENDED", log=fixture("weak_bit.log", "R"), polls=[Poll("exited", status=1)]), "running", 4242,
             "FAIL", "9 failure reports", False),
            (Scripted("OTHER", log=clean, found_pid=5555), "running", 4242, "INCOMPLETE",
             "the phone's tester (pid 5555) is not the one it started (pid 4242): the run cannot be accounted for",
             False),
            (Scripted("LOST", log=None, polls=[Poll("vanished", text="the tester is not running and left no "
                                                    "exit status")]), "running", 4242, "INCOMPLETE",
             "left no exit status when the station was started again: its run cannot be accounted for", False),
            (Scripted("PULLING", log=clean, polls=[Poll("exited", status=0)]), "pull", 4242, "PASS", "2 cycle lines",
             False),
            # Killed while reporting: the pulled log is judged, the phone gone by now or not.
            (Scripted("REPORTING", state=None), "report", 4242, "PASS", "2 cycle lines", False),
        ]
        t = ScriptedTransport([p for p, *_ in cases])
        with tempfile.TemporaryDirectory() as out:
            plan = self.plan(out)
            progress = Progress(list(t.phones), stream=io.StringIO(), tty=False)
            saved = {}
            for p, phase, pid, *_ in cases:
                before = runner.PhoneRun(t, p.serial, plan, progress, lambda s, text: None)
                before.current, before.boot, before.started_at, before.pid = phase, "boot-1", time.time(), pid
                before.r.started = runner.now()
                if phase == "report":
                    os.makedirs(before.folder)
                    before.r.log, before.base = os.path.join(before.folder, "ramcheck.log"), 0
                    with open(before.r.log, "wb") as f:
                        f.write(clean)
                saved[p.serial] = before.snapshot()
            again = runner.PhoneRun(t, "WATCHED", plan, progress, lambda s, text: None, saved["WATCHED"])
            again.phase("connect")
            self.assertEqual(again.snapshot()["phase"], "running",
                             "killed again while it reconnects, the station still knows a tester may run")
            results = {r.serial: r for r in runner.run_all(t, list(t.phones), plan, progress, len(cases),
                                                           lambda s, text: None, saved=saved)}
            for p, phase, pid, verdict, part, started in cases:
                with self.subTest(p.serial):
                    r = results[p.serial]
                    self.assertEqual((r.verdict, sum(c.startswith("start") for c in p.calls)),
                                     (verdict, int(started)), r.reason)
                    self.assertIn(part, r.reason)
                    with open(os.path.join(out, "phones", p.serial, "state.json")) as f:
                        state = json.load(f)
                    self.assertEqual((state["phase"], [x["verdict"] for x in state["records"]][-1:]),
                                     ("judged", [verdict]))

    def test_stopped_phone_keeps_its_reason(self):
        """Ctrl-C while a phone's tester runs and before it wrote a log: the
        stop is the reason, not what it left behind."""
        phone = Scripted("STOPPED", log=None, polls=[Poll("running", console="printing cycle: 1 of 3  errors:0\n")])
        t = ScriptedTransport([phone])
        with tempfile.TemporaryDirectory() as out:
            plan = self.plan(out, timeout=60)
            run = runner.PhoneRun(t, "STOPPED", plan, Progress(["STOPPED"], stream=io.StringIO(), tty=False),
                                  lambda s, text: None)
            worker = threading.Thread(target=run.run)
            worker.start()
            while "poll" not in phone.calls:
                time.sleep(0.01)
            plan.cancel.set()
            worker.join()
        self.assertEqual(run.r.verdict, "INCOMPLETE")
        self.assertTrue(run.r.reason.startswith("the station was stopped during cycle 1 of 3"), run.r.reason)
        self.assertIn("stop", phone.calls)

    def test_last_of_equal_verdicts(self):
        """A phone whose log holds two failing runs after the station's start:
        the last one's reason is the phone's."""
        two = fixture("weak_bit.log", "TWO") + fixture("alias.log", "TWO")
        t = ScriptedTransport([Scripted("TWO", log=two, polls=[Poll("exited", status=1)])])
        with tempfile.TemporaryDirectory() as out:
            (r,) = runner.run_all(t, ["TWO"], self.plan(out), Progress(["TWO"], stream=io.StringIO(), tty=False), 1,
                                  lambda s, text: None)
        self.assertEqual([x.verdict for x in r.records], ["FAIL", "FAIL"])
        self.assertNotEqual(r.records[0].reason, r.records[1].reason)
        self.assertEqual(r.reason, r.records[1].reason)

    def test_exit_status(self):
        cases = [(["PASS", "PASS"], False, 0), (["PASS", "FAIL", "INCOMPLETE"], False, 1),
                 (["PASS", "INCOMPLETE"], False, 3), ([], False, 3), (["PASS"], True, 2), (["FAIL"], True, 1)]
        for verdicts, fault, want in cases:
            with self.subTest(verdicts=verdicts, fault=fault):
                self.assertEqual(runner.exit_status(verdicts, fault), want)

    def test_folder_names(self):
        names = {serial: runner.safe_name(serial) for serial in
                 ["R58M12ABCDE", "emulator-5554", "192.168.1.5:5555", "192.168.1.5_5555", ".", "..", "", "a/../b"]}
        self.assertEqual(names["R58M12ABCDE"], "R58M12ABCDE")
        self.assertEqual(names["emulator-5554"], "emulator-5554")
        self.assertEqual(len(set(names.values())), len(names), names)
        for serial, name in names.items():
            with self.subTest(serial=serial):
                self.assertRegex(name, r"^[A-Za-z0-9._-]+$")
                self.assertNotIn(name, (".", ".."))

    def test_build_choice(self):
        both = {"arm64": "/a64", "armhf": "/a32"}
        cases = [("arm64-v8a", "arm64-v8a,armeabi-v7a", both, ("arm64", "/a64")),
                 ("arm64-v8a", "arm64-v8a,armeabi-v7a,armeabi", {"arm64": None, "armhf": "/a32"}, ("armhf", "/a32")),
                 ("armeabi-v7a", "armeabi-v7a,armeabi", both, ("armhf", "/a32")),
                 ("arm64-v8a", "arm64-v8a", {"arm64": None, "armhf": "/a32"}, None),
                 ("x86_64", "x86_64,x86", both, None)]
        for abi, abilist, programs, want in cases:
            with self.subTest(abi=abi, programs=programs):
                self.assertEqual(runner.pick_build(abi, abilist, programs), want)


def record(serial, verdict, started, failures=(), lines=(), fingerprint=None, model="Line Phone 8"):
    return RunRecord(serial=serial, model=model, ram_mb=7561, station="line-1", session="S1",
                     fingerprint=fingerprint or f"{serial}-{started}", started=started, ended=started,
                     requested_cycles=20, done_cycles=20, tested_mb=5000, total_mb=7561, verdict=verdict,
                     reason=f"{verdict} reason", analysis="one weak bit" if verdict == "FAIL" else None,
                     stored="2026-12-21T08:00:00+00:00", failures=list(failures), address_lines=list(lines))


def word(phys, bit, n=1):
    return ("ddr_specific_value_test", "fill", phys, "0x7f0000001000", bit, n)


STORE_RECORDS = [
    record("A1", "PASS", "2026-12-20T09:00:00+00:00"),
    record("A1", "FAIL", "2026-12-21T09:00:00+00:00", [word("0x1000", 4, 3)]),   # A1's latest
    record("B2", "FAIL", "2026-12-20T10:00:00+00:00", [word("0x2000", 4), word("0x2000", 5)],
           [(15, "address_bus")]),
    record("B2", "PASS", "2026-12-21T10:00:00+00:00"),                           # B2's latest
    record("C3", "FAIL", "2026-12-21T11:00:00+00:00", [word("0x1000", b) for b in range(8)], [(15, "aliased_pages")]),
    record("D4", "INCOMPLETE", None, fingerprint="D4-none"),
]


class ChartWorkers(unittest.TestCase):
    def test_replaced_workers_draw_every_phone(self):
        """More phones than the workers take before they are replaced: every
        phone's charts are drawn, and the station's end waits for no one."""
        with tempfile.TemporaryDirectory() as d:
            report_json = os.path.join(d, "report.json")
            report.run(os.path.join(FIXTURES, "clean.log"), report_json)
            pool = work.Work(reports=2)
            made = [None] * 12

            def phone(i):  # as the runner's threads do, at once
                made[i] = pool.charts(report_json, os.path.join(d, f"P{i}"), "ramcheck.log")

            with unittest.mock.patch.multiple(work, TASKS_PER_WORKER=2, CHART_SECONDS=60):
                threads = [threading.Thread(target=phone, args=(i,)) for i in range(len(made))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            t0 = time.monotonic()
            pool.close()
            self.assertLess(time.monotonic() - t0, 30)
            self.assertEqual([len(m or []) for m in made], [len(made[0])] * len(made))
            self.assertTrue(made[0] and all(os.path.isfile(c) for m in made for c in m), made)


class Console(unittest.TestCase):
    """The progress of a line's hundred phones, on a terminal of 100 × 50
    and piped, under a set clock."""

    def phones(self, tty, stream):
        now = [0.0]
        serials = [f"LINE{i:04d}" for i in range(100)]
        progress = Progress(serials, stream=stream, tty=tty, clock=lambda: now[0], size=(100, 50))
        for i, s in enumerate(serials):
            progress.update(s, phase="running", cycle=1, of=3, errors=0)
        now[0] = 700.0  # LINE0042 has shown nothing new since: stalled
        for i, s in enumerate(serials):
            if i != 42:
                progress.update(s, cycle=2)
            if i % 10 == 9:
                progress.update(s, phase="FAIL", errors=3)
            elif i % 30 == 5:
                progress.update(s, phase="INCOMPLETE")
            elif i < 60 and i != 42:
                progress.update(s, phase="PASS")
        progress.update("LINE0077", phase="away")
        return progress, now

    def test_terminal(self):
        stream = io.StringIO()
        progress, _ = self.phones(True, stream)
        screen = progress.screen(100, 50)
        self.assertEqual(len(screen), 49, "the cursor's line stays free: the terminal never scrolls")
        self.assertTrue(all(len(line) <= 99 for line in screen))
        self.assertIn("] 100 phones: 35 running, 10 FAIL, 4 INCOMPLETE, 51 PASS, 2 stalled", screen[0])
        shown = [line.split()[1] if "stalled" in line else line.split()[0] for line in screen[1:-1]]
        failing = [f"LINE{i:04d}" for i in range(9, 100, 10)]
        self.assertEqual(shown[:10], failing, "FAIL first")
        self.assertTrue({"LINE0042", "LINE0077"} <= set(shown[14:16]), screen)
        self.assertRegex(screen[-1], r"^  \.\.\. and 53 more: (\d+ running, )?\d+ PASS$")
        progress.redraw()
        progress.redraw()
        second = stream.getvalue().split("\r")[-1]
        self.assertTrue(second.startswith("\x1b[A" * 49), "drawn over the last screen")
        self.assertEqual(second.count("\n"), 49)

    def test_piped(self):
        stream = io.StringIO()
        progress, now = self.phones(False, stream)
        lines = stream.getvalue().splitlines()
        self.assertNotIn("\x1b", stream.getvalue())
        self.assertEqual(len([line for line in lines if " running " in line]), 100, "each phone's start")
        self.assertEqual(len([line for line in lines if " away " in line]), 1)
        self.assertEqual(len(lines), 100 + 65 + 1, "its verdict; nothing for a cycle")
        progress.tick()
        now[0] += 29
        progress.tick()
        now[0] += 1
        progress.tick()
        counts = stream.getvalue().splitlines()[len(lines):]
        count = "100 phones: 35 running, 10 FAIL, 4 INCOMPLETE, 51 PASS, 2 stalled"
        self.assertEqual(counts, [f"[  11:40] == {count}", f"[  12:10] == {count}"], "every 30 s")


class Store(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.store = store.Store(os.path.join(self.tmp, "s.sqlite3"))
        self.added = [self.store.add(r) for r in STORE_RECORDS]

    def tearDown(self):
        self.store.close()
        shutil.rmtree(self.tmp)

    def test_each_run_once(self):
        self.assertEqual(self.added, [True] * len(STORE_RECORDS))
        self.assertEqual([self.store.add(r) for r in STORE_RECORDS], [False] * len(STORE_RECORDS))
        counts = {t: self.store.rows(f"SELECT COUNT(*) AS n FROM {t}")[0]["n"]
                  for t in ("phones", "runs", "failures", "address_lines")}
        self.assertEqual(counts, {"phones": 4, "runs": 6, "failures": 11, "address_lines": 2})
        with self.assertRaises(store.StoreError):
            self.store.add(dataclasses.replace(STORE_RECORDS[0], fingerprint="new", verdict="MAYBE"))
        self.assertTrue(self.store.add(dataclasses.replace(STORE_RECORDS[0], fingerprint="after the refused one")))

    def test_views(self):
        latest = show.latest(self.store)
        self.assertEqual([(r["serial"], r["verdict"]) for r in latest],
                         [("A1", "FAIL"), ("C3", "FAIL"), ("D4", "INCOMPLETE"), ("B2", "PASS")])
        self.assertEqual(latest[0]["addresses"], "0x1000")
        self.assertEqual([(r["serial"], r["verdict"]) for r in show.latest(self.store, since="2026-12-21",
                                                                           serial="B2")], [("B2", "PASS")])
        days = {d["day"]: d for d in show.days(self.store)}
        self.assertEqual({k: (d["runs"], d["PASS"], d["FAIL"], d["INCOMPLETE"], d["reports"], d["failing"])
                          for k, d in days.items()},
                         {"2026-12-21": (3, 1, 2, 0, 11, "A1 C3"), "2026-12-20": (2, 1, 1, 0, 2, "B2"),
                          "unknown": (1, 0, 0, 1, 0, "")})
        shared = [(r["kind"], r["value"], r["serials"]) for r in show.shared(self.store)]
        self.assertEqual(shared, [("data bit", 4, "A1 B2"), ("address line", 15, "B2 C3"),
                                  ("address", "0x1000", "A1 C3")],
                         "C3's eight failing bits point at no data line")

    def test_formats(self):
        rows = show.days(self.store)
        data = json.loads(show.render("days", rows, "json"))
        self.assertEqual((data["format"], data["version"], data["view"]), ("ramcheck-station", 1, "days"))
        self.assertEqual(data["rows"][0], {"day": "unknown", "runs": 1, "PASS": 0, "FAIL": 0, "INCOMPLETE": 1,
                                           "reports": 0, "failing": ""})
        csv_text = show.render("days", rows, "csv").splitlines()
        self.assertEqual(csv_text[0], "day,runs,PASS,FAIL,INCOMPLETE,reports,failing")
        self.assertEqual(csv_text[-1], "2026-12-20,2,1,1,0,2,B2")
        table = show.render("latest", show.latest(self.store), "table").splitlines()
        self.assertTrue(table[1].startswith("FAIL, retest 1 ") and table[2].strip() == "analysis: one weak bit",
                        table)


def station(*args, cwd=None):
    done = subprocess.run([STATION, *args], capture_output=True, text=True, cwd=cwd, timeout=120)
    return done.returncode, done.stdout, done.stderr


class CommandLine(unittest.TestCase):
    def test_import_twice(self):
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "s.sqlite3")
            logs = [os.path.join(FIXTURES, n) for n in ("clean.log", "weak_bit.log")]
            self.assertEqual(station("import", "--db", db, *logs)[:2],
                             (0, f"{logs[0]}: 1 run, 1 new\n{logs[1]}: 1 run, 1 new\n"))
            both = os.path.join(FIXTURES, "two_runs.log")
            self.assertEqual(station("import", "--db", db, *logs, both)[:2],
                             (0, f"{logs[0]}: 1 run, 0 new\n{logs[1]}: 1 run, 0 new\n{both}: 2 runs, 1 new\n"),
                             "two_runs.log starts with clean.log's run; weak_bit.log's run lies elsewhere in it")
            nameless = os.path.join(FIXTURES, "no_memory.log")
            status, out, _ = station("import", "--db", db, nameless)
            self.assertEqual((status, out), (3, f"{nameless}: 0 runs, 0 new; 1 without a serial number left out "
                                                "(give --serial)\n"))
            self.assertEqual(station("import", "--db", db, "--serial", "BENCH7", nameless)[:2],
                             (0, f"{nameless}: 1 run, 1 new\n"))
            status, out, _ = station("show", "--db", db, "--format", "json")
            self.assertEqual(status, 0)
            self.assertEqual([(r["serial"], r["verdict"]) for r in json.loads(out)["rows"]],
                             [("VPHONE0001", "FAIL"), ("BENCH7", "INCOMPLETE")])
            status, _, err = station("import", "--db", db, os.path.join(d, "missing.log"))
            self.assertEqual(status, 2, err)

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as d:
            build = os.path.join(d, "ramcheck_mode")
            open(build, "w").close()
            cases = [(["run", "--cycles", "0", "--arm64", build, "--out", d], "at least one cycle"),
                     (["run", "--cycles", "abc", "--arm64", build, "--out", d], "not 'abc'"),
                     (["run", "--cycles", "2:1", "--emu", "E1:bogus", "--arm64", build, "--out", d], "--emu wants"),
                     (["run", "--cycles", "2:1", "--arm64", os.path.join(d, "none"), "--armhf", "/none"],
                      "no tester build"),
                     (["show", "--db", os.path.join(d, "none.sqlite3")], "no store at"),
                     (["show", "--since", "yesterday", "--db", build], "--since wants")]
            for args, part in cases:
                with self.subTest(args):
                    status, _, err = station(*args)
                    self.assertEqual(status, 2, err)
                    self.assertIn(part, err)


class Outputs(unittest.TestCase):
    def results(self, folder):
        fail = runner.PhoneResult("<b>R1</b>&", folder=folder, verdict="FAIL", reason="2 failure reports",
                                  analysis="one weak bit: bit 4 (phys 0x438e9190)", model="Line\x01Phone",
                                  requested=2, done=2, tested_mb=28, total_mb=1024, duration_s=20.5,
                                  addresses=["0x438e9190"])
        cut = runner.PhoneResult("R2", folder=folder, verdict="INCOMPLETE", reason="timed out after 60 s",
                                 requested=2)
        return [runner.PhoneResult("R3", folder=folder, verdict="PASS", reason="2 cycle lines", requested=2, done=2),
                cut, fail]

    def test_junit(self):
        from stationlib import junit
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "junit.xml")
            results = self.results(d)
            results[2].log = os.path.join(d, "S1", "phones", "R1", "ramcheck.log")
            junit.write(path, results, "line-1", "S1", "2026-12-21T08:00:00+00:00", "2:1", wall=164.0, base=d)
            suite = ET.parse(path).getroot().find("testsuite")
            self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("3", "1", "1"))
            self.assertEqual(suite.get("time"), "164.0", "the session's wall time, not the sum of the phones'")
            cases = {c.get("name"): c for c in suite.findall("testcase")}
            self.assertEqual(sorted(cases), ["<b>R1</b>&", "R2", "R3"])
            self.assertEqual(cases["<b>R1</b>&"].get("time"), "20.5")
            failure = cases["<b>R1</b>&"].find("failure").text.split("\n")
            self.assertIn("failing physical addresses: 0x438e9190", failure)
            self.assertIn("log: S1/phones/R1/ramcheck.log", failure, "relative to the output folder")
            self.assertEqual(cases["R2"].find("error").get("message"), "timed out after 60 s")
            self.assertIsNone(cases["R3"].find("failure"))
            self.assertIsNone(cases["R3"].find("error"))

    def test_page_escapes(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "index.html")
            page.write(path, self.results(d), "line-1", "S1", "2026-12-21T08:00:00+00:00", "2:1")
            with open(path) as f:
                text = f.read()
            self.assertNotIn("<b>R1</b>", text)
            self.assertIn("&lt;b&gt;R1&lt;/b&gt;&amp;", text)
            self.assertLess(text.index('data-serial="&lt;b&gt;R1'), text.index('data-serial="R2"'))
            self.assertLess(text.index('data-serial="R2"'), text.index('data-serial="R3"'))


if __name__ == "__main__":
    unittest.main()
