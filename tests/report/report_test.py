#!/usr/bin/python3
"""The run report (tools/report/ramcheck-report) over logs made by the
virtual phone (fixtures/, see make_fixtures.sh), over copies of them with
lines cut, garbled or added, and through its command line: the verdicts, the
JSON field by field and against its schema, the exit statuses, the charts'
series, and the bounds on what it keeps."""
import glob
import gzip
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import weakref
import zlib

import jsonschema

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(PROJECT, "tools", "report", "ramcheck-report")
SCHEMA = os.path.join(PROJECT, "tools", "report", "report.schema.json")
FIXTURES = os.path.join(HERE, "fixtures")
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

import ramreport  # noqa: E402
from ramreport import fastpath, runs  # noqa: E402

SENSORS = 13  # thermal zones 0-12 of the virtual phone
with open(SCHEMA) as _f:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(_f))


def fixture(name):
    return os.path.join(FIXTURES, name)


def read_text(name):
    with open(fixture(name), "rb") as f:
        return f.read()


def tool(*args, stdin=None, **kw):
    return subprocess.run([TOOL, *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def report_cli(*args):
    """(exit status, JSON report, text) of the tool itself; the JSON checked against the schema."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "r.json")
        done = tool("--json", out, *args)
        with open(out) as f:
            data = json.load(f, parse_constant=reject)
    VALIDATOR.validate(data)
    return done.returncode, data, done.stdout.decode()


def reject(name):
    raise AssertionError(f"{name} in the JSON")


def facts_of(data):
    """The report of one log holding DATA (bytes)."""
    with tempfile.NamedTemporaryFile(suffix=".log") as f:
        f.write(data)
        f.flush()
        return ramreport.read([f.name])["logs"][0]


def lines_of(data):
    return data.split(b"\n")


def replace_line(data, starts, new):
    """DATA with its first line starting with STARTS replaced by NEW (bytes, no newline; None drops it)."""
    lines = lines_of(data)
    i = next(i for i, line in enumerate(lines) if line.startswith(starts))
    lines[i:i + 1] = [] if new is None else [new]
    return b"\n".join(lines)


def insert_after(data, starts, new):
    """DATA with line NEW after its first line starting with STARTS."""
    lines = lines_of(data)
    i = next(i for i, line in enumerate(lines) if line.startswith(starts))
    lines.insert(i + 1, new)
    return b"\n".join(lines)


def start_line(cycles, slots):
    return b"Test START: cycles=%d slots=%d page=4096 ram=2048MB build=4c7ce9f1a2b3" % (cycles, slots)


def png_series(path):
    """The "Series" text field of a PNG, as a list."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.startswith(b"Series\0"):
            return body[7:].decode("latin-1").split("\n")
        if kind == b"iTXt" and body.startswith(b"Series\0"):
            flag, _, rest = body[7], body[8], body[9:]
            text = rest.split(b"\0", 2)[2]
            return (zlib.decompress(text) if flag else text).decode().split("\n")
        at += 12 + length
    return None


class PhoneLogs(unittest.TestCase):
    """The fixtures: what the report says about each, through the tool."""

    maxDiff = None

    CASES = [
        # fixture, exit, [(verdict, ending kind, cycle lines, last cycle, errcnt, MB, slots, cycles asked, result)]
        ("clean.log", 0, [("PASS", "last_cycle_line", 2, 2, 0, 72, 2, None, None)]),
        ("weak_bit.log", 1, [("FAIL", "last_cycle_line", 2, 2, 3, 72, 2, None, None)]),
        ("alias.log", 1, [("FAIL", "last_cycle_line", 1, 0, 1, 36, 1, None, None)]),
        ("interrupted.log", 3, [("INCOMPLETE", "interrupted", 1, 0, 0, 36, 1, None, None)]),
        ("two_runs.log", 1, [("PASS", "last_cycle_line", 2, 2, 0, 72, 2, None, None),
                             ("FAIL", "last_cycle_line", 2, 2, 3, 72, 2, None, None)]),
        # From today's program (make_fixtures.sh --result-lines).
        ("result_passed.log", 0, [("PASS", "result_line", 2, 2, 0, 72, 2, 3, "PASS")]),
        ("result_failed.log", 1, [("FAIL", "result_line", 2, 2, 3, 72, 2, 3, "FAIL")]),
        ("result_stopped.log", 3, [("INCOMPLETE", "result_line", 1, 0, 0, 72, 2, 200, "INCOMPLETE")]),
        ("result_sigterm.log", 3, [("INCOMPLETE", "interrupted", 1, 0, 0, 36, 1, 0, "INCOMPLETE")]),
        ("result_sigsegv.log", 1, [("FAIL", "interrupted", 1, 0, 0, 72, 2, 200, "FAIL")]),
        ("cut_short.log", 3, [("INCOMPLETE", "last_cycle_line", 2, 10, 0, 72, 2, 1000, None)]),
        # Timed runs (make_fixtures.sh --timed): no cycle count asked.
        ("timed_passed.log", 0, [("PASS", "result_line", 12, 103, 0, 72, 2, 0, "PASS")]),
        ("timed_stopped.log", 3, [("INCOMPLETE", "result_line", 1, 0, 0, 72, 2, 0, "INCOMPLETE")]),
        # Written by hand: a /cache that fills up, a weekend's failure lines.
        ("log_full.log", 3, [("INCOMPLETE", "result_line", 2, 2, 0, 72, 2, 3, "INCOMPLETE")]),
        ("log_limit.log", 1, [("FAIL", "result_line", 2, 2, 3, 72, 2, 3, "FAIL")]),
        ("appended.log", 1, [("PASS", "last_cycle_line", 2, 2, 0, 72, 2, None, None),
                             ("PASS", "result_line", 2, 2, 0, 72, 2, 3, "PASS"),
                             ("FAIL", "result_line", 2, 2, 3, 72, 2, 3, "FAIL")]),
    ]

    def test_runs_field_by_field(self):
        self.assertEqual({c[0] for c in self.CASES}, {os.path.basename(p) for p in glob.glob(fixture("*.log"))} -
                         {"no_memory.log"}, "every fixture in the table (no_memory.log below)")
        for name, status, want in self.CASES:
            with self.subTest(name):
                rc, rep, _ = report_cli(fixture(name))
                self.assertEqual((rep["format"], rep["version"]), ("ramcheck-report", 2))
                self.assertEqual(rc, status)
                log = rep["logs"][0]
                self.assertEqual((log["test_log"], log["unreadable_lines"], log["note"]), (True, 0, None))
                got = [(r["verdict"], r["ending"]["kind"], r["cycle_lines"], r["last_cycle"], r["errcnt"],
                        r["memory_mb"], r["slots"], r["requested_cycles"], (r["result"] or {}).get("verdict"))
                       for r in log["runs"]]
                self.assertEqual(got, want)
                for r in log["runs"]:
                    self.assertEqual(r["banner"], "RAMCHECK Ver 4.1.0 5/20/2015")
                    self.assertEqual(r["serial"], "VPHONE0001")
                    s = r["settings"]
                    self.assertEqual((s["ram_info"], s["cpu_present"]), ("LPDDR3 2GB 933MHz", "0-7"))
                    self.assertEqual((s["cpu0"]["scaling_max_khz"], s["cpu4"]["scaling_max_khz"]),
                                     ("1190400", "1958400"))
                    self.assertEqual(s["cpuinfo"], {"processors": 8, "hardware": "Virt"})
                    self.assertRegex(r["first_cycle_time"], r"^\d{8}-\d\d:\d\d:\d\d$")
                    self.assertEqual(r["power"]["charger"], "usb")
                    self.assertEqual(r["power"]["battery_c"], 31.2)
                    self.assertEqual(len(r["series"]["sensors"]), SENSORS)
                    self.assertEqual(r["series"]["cycles"][-1], r["last_cycle"])
                    self.assertEqual(r["failures"] is None, r["verdict"] != "FAIL" or r["ending"]["crashed"])
                    self.assertEqual(r["ending"]["recorded"], r["result"] is not None)
                    if r["result"] is not None:
                        self.assertTrue(r["result_agrees"])
                        self.assertEqual((r["slot_limit"], r["page_size"], r["ram_mb"]),
                                         (1 if name == "result_sigterm.log" else 2, 4096, 2048))
                        self.assertRegex(r["build"], r"^[0-9a-f]{12}(-dirty)?$")

    NEW_LINES = [
        # fixture, reason, ending text, (log write failed, log limit, restart failed)
        # A PASS says what its result line says: cycle lines come after every tenth cycle and the last.
        ("result_passed.log", "3 of 3 cycles, errcnt=0, 72 MB, no failure line",
         "Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB", (None, False, None)),
        ("result_stopped.log", "stopped by the power key after 2 of 200 cycles",
         "Test INCOMPLETE: 2 of 200 cycles, errcnt=0, 72 MB, stopped by the power key", (None, False, None)),
        ("result_sigterm.log", "interrupted by SIGTERM after 3 cycles (no limit)",
         "interrupted by SIGTERM (Ramcheck Interrupted - SIG=0xf); "
         "Test INCOMPLETE: 3 cycles (no limit), errcnt=0, 36 MB, interrupted by SIGTERM", (None, False, None)),
        ("result_sigsegv.log",
         "the tester crashed by SIGSEGV after 2 of 200 cycles: a RAM tester's crash is never a pass",
         "crashed by SIGSEGV (Ramcheck Interrupted - SIG=0xb); "
         "Test FAILED: 2 of 200 cycles, errcnt=0, 72 MB, crashed by SIGSEGV", (None, False, None)),
        ("timed_passed.log", "104 cycles in 0:03 of 0:03, errcnt=0, 72 MB, no failure line",
         "Test PASSED: 104 cycles in 0:03 of 0:03, errcnt=0, 72 MB", (None, False, None)),
        ("timed_stopped.log", "stopped by the power key after 2 cycles in 0:00 of 10:00",
         "Test INCOMPLETE: 2 cycles in 0:00 of 10:00, errcnt=0, 72 MB, stopped by the power key", (None, False, None)),
        ("cut_short.log", "cut short: no result line; the last cycle line is of cycle 10, not of the last of 1000 "
         "cycles asked for", "cut short: no result line; after the cycle line of cycle 10", (None, False, None)),
        ("log_full.log", "the log lost lines (Log write failed: No space left on device)",
         "Test INCOMPLETE: 3 of 3 cycles, errcnt=0, 72 MB, log not written; "
         "Restart request failed: Operation not permitted",
         ("Log write failed: No space left on device", False, "Restart request failed: Operation not permitted")),
        ("log_limit.log", "at least 2 failure reports (the log limit was reached: later failure lines of the run are "
         "not logged), errcnt=3 at the last cycle line (cycle 2)", "Test FAILED: 3 of 3 cycles, errcnt=3, 72 MB",
         (None, True, None)),
    ]

    def test_new_lines_reason_and_ending(self):
        for name, reason, end, (write_failed, limit, restart) in self.NEW_LINES:
            with self.subTest(name):
                _, rep, text = report_cli(fixture(name))
                r = rep["logs"][0]["runs"][0]
                self.assertEqual((r["reason"], r["ending"]["text"]), (reason, end))
                self.assertEqual((r["log_write_failed"], r["log_limit_reached"], r["restart_failed"]),
                                 (write_failed, limit, restart))
                self.assertIn(f"  ended:    {end}\n", text)
        _, rep, text = report_cli(fixture("log_limit.log"))
        f = rep["logs"][0]["runs"][0]["failures"]
        self.assertTrue(f["lower_bound"])
        self.assertIn("the log limit was reached: every count is a lower bound", f["analysis"])
        self.assertIn("failure counts are lower bounds", text)

    def test_thorough_run_shows_its_mode_and_its_tests(self):
        data = replace_line(read_text("result_passed.log"), b"Test START:",
                            start_line(3, 2) + b" mode=thorough")
        data = replace_line(data, b"Test PASSED:", b"Test FAILED: 3 of 3 cycles, errcnt=1, 72 MB")
        fail = (b"-ddr_march_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7f3a1c000190) is 0x      10 "
                b"(intended 0x       0)")
        data = insert_after(data, b"Slot 0x00", fail)
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(data)
            f.flush()
            status, rep, text = report_cli(f.name)
        r = rep["logs"][0]["runs"][0]
        self.assertEqual((status, r["verdict"], r["mode"]), (1, "FAIL", "thorough"))
        self.assertEqual(r["failures"]["by_test"], {"ddr_march_test": {"fill": 1}})
        self.assertIn("  asked:    3 cycles, at most 2 slots, thorough mode; page 4096 bytes", text)
        # A default run's facts have no mode at all, as before.
        _, rep, text = report_cli(fixture("result_passed.log"))
        self.assertNotIn("mode", rep["logs"][0]["runs"][0])
        self.assertIn("  asked:    3 cycles, at most 2 slots; page", text)

    def test_timed_run_carries_its_budget(self):
        _, rep, text = report_cli(fixture("timed_passed.log"))
        r = rep["logs"][0]["runs"][0]
        self.assertEqual((r["budget_s"], r["result"]["time_run_s"], r["result"]["time_asked_s"],
                          r["result"]["cycles_requested"]), (3, 3, 3, None))
        self.assertIn("  asked:    cycles for 0:03, then to the end of the cycle, at most 2 slots; page", text)
        # A cycle run's facts have none of them, as before.
        _, rep, _ = report_cli(fixture("result_passed.log"))
        r = rep["logs"][0]["runs"][0]
        self.assertFalse({"budget_s", "time_run_s", "time_asked_s"} & (set(r) | set(r["result"])))

    def test_older_build_says_its_end_is_not_recorded(self):
        _, rep, _ = report_cli(fixture("clean.log"))
        r = rep["logs"][0]["runs"][0]
        self.assertIn("the run's end is not recorded", r["reason"])
        self.assertIn("the run's end is not recorded", r["ending"]["text"])
        self.assertEqual((r["build"], r["requested_cycles"], r["result"], r["result_agrees"]), (None, None, None, None))

    def test_weak_bit_names_the_bit_and_the_word(self):
        _, rep, text = report_cli(fixture("weak_bit.log"))
        f = rep["logs"][0]["runs"][0]["failures"]
        self.assertEqual(f["bits"]["single_bit"], 3)
        self.assertEqual(list(f["bits"]["failed"]), ["3"])
        self.assertEqual(f["distinct_words"], 1)
        self.assertEqual(f["reports"], f["report_lines"])
        w = f["words"][0]
        self.assertEqual((w["slot"], w["word"], w["bits"], w["reports"]), (0, "0x1234", [3], f["reports"]))
        self.assertEqual(int(w["phys"], 16) & 0xFFF, 0x1234 * 4 & 0xFFF)
        self.assertEqual(f["address_bus_reports"], 0)
        self.assertIn("one weak bit: bit 3 of one word", f["analysis"])
        self.assertIn("slot 0 word 0x1234", text)

    def test_weak_bit_read_back_right_names_no_bit(self):
        # A report reads the word again; a weak bit may have flipped back by then.
        weak = read_text("weak_bit.log")
        line = next(x for x in lines_of(weak) if x.startswith(b"-ddr_specific_value_test-\t"))
        right = line[:line.index(b" is 0x")] + b" is 0xaaaaaaaa (intended 0xaaaaaaaa)"
        f = facts_of(weak + right + b"\n")["runs"][0]["failures"]
        self.assertEqual((f["bits"]["single_bit"], f["bits"]["read_back_right"], f["distinct_words"]), (3, 1, 1))
        self.assertIn("read the intended value back", f["analysis"])

    def test_aliased_page_points_at_the_address_line(self):
        _, rep, _ = report_cli(fixture("alias.log"))
        f = rep["logs"][0]["runs"][0]["failures"]
        self.assertEqual([(a["kind"], a["slot"], a["word"]) for a in f["address_bus"]], [("stuck_high", 0, "0x2000")])
        # Pages 0 and 8 fail in every word; after the first words of each
        # test, summary lines count the rest.
        self.assertGreater(f["bounded_summary_lines"], 0)
        self.assertEqual(f["reports"], f["report_lines"] + f["bounded_more"])
        self.assertEqual(f["reports"], 4 * 1024 + 2)
        self.assertEqual(f["offset_bits"]["above_page"], [15])
        self.assertIsNone(f["bits"]["single_bit"])
        self.assertIn("address line 15", f["analysis"])
        self.assertRegex(f["analysis"], r"\b\d+ or more failing words")
        # The two virtual pages are one physical page.
        self.assertEqual((f["distinct_words"], f["without_phys"]), (2 * f["distinct_phys"], 0))
        self.assertEqual(f["address_bits"]["block_bits"], 12)

    def test_compressed_log_reads_the_same(self):
        with tempfile.NamedTemporaryFile(suffix=".log.gz") as f:
            f.write(gzip.compress(read_text("weak_bit.log")))
            f.flush()
            _, packed, _ = report_cli(f.name)
        _, plain, _ = report_cli(fixture("weak_bit.log"))
        self.assertEqual(packed["logs"][0]["runs"], plain["logs"][0]["runs"])

    def test_run_without_memory_is_incomplete(self):
        rc, rep, _ = report_cli(fixture("no_memory.log"))
        run = rep["logs"][0]["runs"][0]
        self.assertEqual(rc, 3)
        self.assertEqual((run["verdict"], run["reason"]),
                         ("INCOMPLETE", "no memory tested (memsize=0): Nothing tested: <=128MB free"))
        self.assertEqual((run["banner"], run["cycle_lines"], run["memory_mb"], run["slots"]), (None, 2, 0, 0))

    def test_interrupted_run_names_the_signal(self):
        _, rep, _ = report_cli(fixture("interrupted.log"))
        r = rep["logs"][0]["runs"][0]
        e = r["ending"]
        self.assertEqual((e["kind"], e["signal"], e["signal_name"], e["crashed"]),
                         ("interrupted", 15, "SIGTERM", False))
        self.assertEqual(r["reason"], "interrupted by SIGTERM after the cycle line of cycle 0")

    def test_several_logs_one_row_per_phone(self):
        rc, rep, text = report_cli(fixture("clean.log"), fixture("two_runs.log"))
        self.assertEqual(rc, 1)
        self.assertEqual(len(rep["phones"]), 1)
        row = rep["phones"][0]
        self.assertEqual((row["serial"], row["runs"], row["PASS"], row["FAIL"], row["INCOMPLETE"], row["last_verdict"]),
                         ("VPHONE0001", 3, 2, 1, 0, "FAIL"))
        self.assertEqual((row["last_log"], row["last_index"]), (fixture("two_runs.log"), 2))
        self.assertEqual(len(row["logs"]), 2)
        self.assertIn("phones:", text)
        # The latest run is the last one of the last log given, whatever its clock says.
        _, rep, _ = report_cli(fixture("two_runs.log"), fixture("clean.log"))
        self.assertEqual(rep["phones"][0]["last_verdict"], "PASS")

    def test_charts_show_every_series(self):
        with tempfile.TemporaryDirectory() as d:
            rc, rep, _ = report_cli("--charts", d, fixture("two_runs.log"))
            made = {os.path.basename(c["path"]): c["series"] for c in rep["charts"]}
            want_temps = [f"ts{i}" for i in range(SENSORS)] + ["battery"]
            self.assertEqual(made, {
                "two_runs-failures.png": ["ddr_arithmatic_sequence_test", "ddr_random_value_test",
                                          "ddr_specific_value_test"],
                "two_runs-run1-temperatures.png": want_temps,
                "two_runs-run2-temperatures.png": want_temps})
            for name, series in made.items():
                self.assertEqual(png_series(os.path.join(d, name)), series)

    def test_a_phone_without_battery_is_said_and_kept_out_of_the_chart(self):
        # The emulated phone has no battery: every cycle line says B=0%,0.0C,0.000v.
        clean = read_text("clean.log")
        without = clean.replace(b"B=87%,31.2C,4.213v", b"B=0%,0.0C,0.000v")
        self.assertNotEqual(without, clean)
        for name, data, missing in (("no battery", without, True), ("a battery", clean, False),
                                    ("one reading without", clean.replace(b"B=87%,31.2C,4.213v", b"B=0%,0.0C,0.000v",
                                                                          1), False)):
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "phone.log")
                with open(path, "wb") as f:
                    f.write(data)
                _, rep, text = report_cli("--charts", d, path)
                run = rep["logs"][0]["runs"][0]
                self.assertEqual(run["battery_missing"], missing)
                self.assertEqual("  power:    no battery (every cycle line: B=0%,0.0C,0.000v)\n" in text, missing)
                chart = os.path.join(d, "phone-run1-temperatures.png")
                want = [f"ts{i}" for i in range(SENSORS)] + ["no battery" if missing else "battery"]
                self.assertEqual(png_series(chart), want)

    def test_charts_never_written_through_a_link(self):
        """Links planted at the charts' names (whoever can write the folder
        could point them at any file root writes): the charts replace the
        links, and the files they pointed at stay as they were."""
        with tempfile.TemporaryDirectory() as d:
            charts = os.path.join(d, "charts")
            os.makedirs(charts)
            victim = os.path.join(d, "victim")
            with open(victim, "w") as f:
                f.write("keep me\n")
            for name in ("clean-failures.png", "clean-run1-temperatures.png"):
                os.symlink(victim, os.path.join(charts, name))
            rc, rep, _ = report_cli("--charts", charts, fixture("clean.log"))
            self.assertEqual(rc, 0)
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"keep me\n")
            for c in rep["charts"]:
                self.assertFalse(os.path.islink(c["path"]), c["path"])
                with open(c["path"], "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Verdicts(unittest.TestCase):
    """How a run ended decides its verdict: its signal, its result line, what
    the log holds beside."""

    def test_verdict_table(self):
        clean = read_text("clean.log")
        old = clean  # a build without start and result lines
        new = replace_line(clean, b"Running...", b"Running...\n" + start_line(3, 2))
        passed = b"Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB\n"
        failure = b"-ddr_random_value_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7ffac8400190) " \
                  b"is 0x00000008 (intended 0x00000000)\n"

        def note(sig):
            return b"Ramcheck Interrupted - SIG=0x%x\n\n" % sig

        last_errcnt_1 = replace_line(old, b"20261221-02:47:47", lines_of(old)[73].replace(b"errcnt=0", b"errcnt=1"))
        timed = replace_line(clean, b"Running...", b"Running...\n" + start_line(0, 2) + b" budget=6s")
        timed_passed = b"Test PASSED: 3 cycles in 0:07 of 0:06, errcnt=0, 72 MB\n"
        cases = [
            # name, log, verdict, in the reason
            ("SIGSEGV: the tester crashed", old + note(11), "FAIL", "the tester crashed by SIGSEGV"),
            ("SIGBUS: may be the memory itself", old + note(7), "FAIL",
             "SIGBUS (on Linux also how an uncorrectable memory error reaches a program)"),
            ("SIGILL", old + note(4), "FAIL", "crashed by SIGILL"),
            ("SIGFPE", old + note(8), "FAIL", "crashed by SIGFPE"),
            ("SIGABRT", old + note(6), "FAIL", "crashed by SIGABRT"),
            ("SIGINT", old + note(2), "INCOMPLETE", "interrupted by SIGINT after the cycle line of cycle 2"),
            ("SIGHUP", old + note(1), "INCOMPLETE", "interrupted by SIGHUP"),
            ("SIGTERM after failures", old + failure + note(15), "FAIL", "1 failure report"),
            ("a second, crashing signal while ending", old + note(15) + note(11), "FAIL", "crashed by SIGSEGV"),
            ("start line, no result line", new, "INCOMPLETE", "cut short: no result line"),
            ("start line and result line", new + passed, "PASS", "3 of 3 cycles, errcnt=0, 72 MB, no failure line"),
            ("unknown start fields are ignored",
             replace_line(new, b"Test START:", start_line(3, 2) + b" mode=thorough x.y=") + passed, "PASS",
             "no failure line"),
            ("last cycle line errcnt 1, no failure line (a data-bus failure)", last_errcnt_1, "FAIL",
             "errcnt=1 at the last cycle line (cycle 2)"),
            ("errcnt 1 on an earlier cycle line only",
             replace_line(old, b"20261221-02:47:46", lines_of(old)[72].replace(b"errcnt=0", b"errcnt=1")), "FAIL",
             "errcnt up to 1"),
            ("errcnt negative on an earlier cycle line only",
             replace_line(old, b"20261221-02:47:46", lines_of(old)[72].replace(b"errcnt=0", b"errcnt=-1")), "FAIL",
             "errcnt=-1 (negative, so no 0)"),
            ("errcnt negative", replace_line(old, b"20261221-02:47:47",
                                             lines_of(old)[73].replace(b"errcnt=0", b"errcnt=-2")), "FAIL",
             "errcnt=-2 at the last cycle line (cycle 2) (negative, so no 0)"),
            ("result PASSED, yet a failure line", new + failure + passed, "FAIL",
             "1 failure report; the program's result line says PASS (Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB): "
             "the log disagrees"),
            ("result FAILED on a clean log", new + b"Test FAILED: 3 of 3 cycles, errcnt=0, 72 MB\n", "FAIL",
             "the program's result line says FAIL (Test FAILED: 3 of 3 cycles, errcnt=0, 72 MB), the log's lines "
             "alone PASS"),
            ("errcnt in the result line only", new + b"Test FAILED: 3 of 3 cycles, errcnt=1, 72 MB\n", "FAIL",
             "errcnt=1 in the result line"),
            ("result PASSED, the last cycle's line missing", replace_line(new, b"20261221-02:47:47", None) + passed,
             "INCOMPLETE", "the last cycle line is of cycle 0, not of the last of 3 cycles asked for; the program's "
             "result line says PASS"),
            ("the log lost lines", insert_after(new, b"Slot 0x01", b"Log write failed: I/O error") + passed,
             "INCOMPLETE", "the log lost lines (Log write failed: I/O error)"),
            ("nothing tested", b"Running...\n" + start_line(20, 0) + b"\n0 MB allocated in 0 slots\n"
             b"Test INCOMPLETE: 0 of 20 cycles, errcnt=0, 0 MB, nothing tested\n", "INCOMPLETE",
             "no cycle line after the start (no test pass began: no banner)"),
            # Result lines that disagree with themselves or with the start line: the worse verdict.
            ("PASSED with fewer cycles than asked for", new + b"Test PASSED: 2 of 3 cycles, errcnt=0, 72 MB\n",
             "INCOMPLETE", "the result line disagrees with its run (Test PASSED: 2 of 3 cycles, errcnt=0, 72 MB: "
             "2 of 3 cycles done"),
            ("PASSED with nothing tested", new + b"Test PASSED: 3 of 3 cycles, errcnt=0, 0 MB\n", "INCOMPLETE",
             "0 MB tested"),
            ("PASSED, crashed", new + b"Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB, crashed by SIGSEGV\n", "FAIL",
             "(Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB, crashed by SIGSEGV: a crash is no PASS)"),
            ("no limit in the result line, 3 cycles in the start line",
             new + b"Test PASSED: 3 cycles (no limit), errcnt=0, 72 MB\n", "INCOMPLETE",
             "(Test PASSED: 3 cycles (no limit), errcnt=0, 72 MB: the start line asked for 3 cycles)"),
            ("a limit in the result line, none in the start line",
             replace_line(new, b"Test START:", start_line(0, 2)) + passed, "INCOMPLETE",
             "(Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB: the start line asked for cycles until stopped)"),
            ("the log lost its result line's end", new + passed + b"Log write failed: No space left on device\n",
             "INCOMPLETE", "the log lost lines (Log write failed: No space left on device)"),
            # The property tool failed on a thermal service: no PASS, and the result line still agrees.
            ("the property tool did not start the thermal service",
             new + passed + b"Fail to run /system/bin/setprop: ctl.start thermal-engine: exit status 1\n",
             "INCOMPLETE", "the property tool did not start thermal-engine (Fail to run /system/bin/setprop: "
             "ctl.start thermal-engine: exit status 1); the memory test passed: 3 of 3 cycles, errcnt=0, 72 MB"),
            ("the property tool did not stop it",
             b"Fail to run /system/bin/setprop: ctl.stop thermal-engine: no answer in 5000 ms, killed\n" + new + passed,
             "INCOMPLETE", "the property tool did not stop thermal-engine (Fail to run /system/bin/setprop: ctl.stop "
             "thermal-engine: no answer in 5000 ms, killed)"),
            ("a failed run stays failed", new + failure + b"Test FAILED: 3 of 3 cycles, errcnt=1, 72 MB\n"
             b"Fail to run /system/bin/setprop: ctl.start thermal-engine: exit status 1\n", "FAIL", "1 failure report"),
            # A timed run (time:MINUTES): no PASS unless its time was reached with a whole cycle, said so
            # by a result line that agrees with its start line.
            ("timed, its time reached", timed + timed_passed, "PASS",
             "3 cycles in 0:07 of 0:06, errcnt=0, 72 MB, no failure line"),
            ("timed, stopped by the power key", timed
             + b"Test INCOMPLETE: 3 cycles in 0:04 of 0:06, errcnt=0, 72 MB, stopped by the power key\n",
             "INCOMPLETE", "stopped by the power key after 3 cycles in 0:04 of 0:06"),
            ("timed, interrupted", timed + note(15)
             + b"Test INCOMPLETE: 3 cycles in 0:04 of 0:06, errcnt=0, 72 MB, interrupted by SIGTERM\n",
             "INCOMPLETE", "interrupted by SIGTERM after 3 cycles in 0:04 of 0:06"),
            ("timed, no result line", timed, "INCOMPLETE", "cut short: no result line"),
            ("timed PASSED short of its time", timed + b"Test PASSED: 3 cycles in 0:05 of 0:06, errcnt=0, 72 MB\n",
             "INCOMPLETE", "(Test PASSED: 3 cycles in 0:05 of 0:06, errcnt=0, 72 MB: 0:05 of 0:06 run)"),
            ("timed PASSED with no cycle", timed + b"Test PASSED: 0 cycles in 0:07 of 0:06, errcnt=0, 72 MB\n",
             "INCOMPLETE", "no cycle done"),
            ("timed PASSED, the last cycle's line missing",
             replace_line(timed, b"20261221-02:47:47", None) + timed_passed, "INCOMPLETE",
             "the last cycle line is of cycle 0, not of the last of the 3 cycles the result line counts"),
            ("timed PASSED, another time than the start line's",
             timed + b"Test PASSED: 3 cycles in 0:07 of 0:05, errcnt=0, 72 MB\n", "INCOMPLETE",
             "the start line asked for a time of 0:06 (budget=6s)"),
            ("timed PASSED, no time in the start line", replace_line(timed, b"Test START:", start_line(0, 2))
             + timed_passed, "INCOMPLETE", "the start line asked for no time"),
            ("a cycle count PASSED, a time in the start line",
             replace_line(new, b"Test START:", start_line(3, 2) + b" budget=6s") + passed, "INCOMPLETE",
             "the start line asked for a time of 0:06 (budget=6s)"),
            ("a budget that is no number of seconds",
             replace_line(timed, b"Test START:", start_line(0, 2) + b" budget=6") + timed_passed, "INCOMPLETE",
             "could not be read"),
        ]
        for name, data, verdict, reason in cases:
            with self.subTest(name):
                log = facts_of(data)
                self.assertEqual(len(log["runs"]), 1)
                run = log["runs"][0]
                self.assertEqual(run["verdict"], verdict, run["reason"])
                self.assertIn(reason, run["reason"])
                if run["result"] is not None:
                    self.assertEqual(run["result_agrees"],
                                     run["log_verdict"] == run["result"]["verdict"] and not run["result_problems"])
                self.assertEqual(run["property_tool_failed"] is not None, b"Fail to run" in data)

    def test_a_property_tool_failure_is_the_run_s_it_came_with(self):
        # A start failure ends its run, after the result line; a stop failure
        # comes at the next program's start, before its run.
        new = replace_line(read_text("clean.log"), b"Running...", b"Running...\n" + start_line(3, 2))
        passed = b"Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB\n"
        start = b"Fail to run /system/bin/setprop: ctl.start thermal-engine: killed by signal 9\n"
        stop = b"Fail to run /system/bin/setprop: ctl.stop thermal-engine: exit status 1\n"
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(new + passed + start + stop + new + passed + new + passed)
            f.flush()
            rc, rep, text = report_cli(f.name)
        runs = rep["logs"][0]["runs"]
        self.assertEqual([(r["verdict"], r["property_tool_failed"]) for r in runs],
                         [("INCOMPLETE", [start.decode().strip()]), ("INCOMPLETE", [stop.decode().strip()]),
                          ("PASS", None)])
        self.assertEqual(rc, 3)
        self.assertIn("the property tool did not start thermal-engine", runs[0]["reason"])
        self.assertIn("the property tool did not stop thermal-engine", runs[1]["reason"])
        self.assertTrue(all(r["result_agrees"] for r in runs))
        self.assertIn(f"  thermal:  {start.decode().strip()}: the phone may be left without its thermal service\n",
                      text)

    def test_failures_after_the_interruption_note_are_the_run_s(self):
        # Workers still testing while the handler ends: no second run.
        weak = read_text("weak_bit.log")
        failures = [line for line in lines_of(weak) if line.startswith(b"-ddr_")]
        head = weak[:weak.index(failures[2])]
        log = facts_of(head + b"Ramcheck Interrupted - SIG=0xf\n\n" + b"\n".join(failures[2:]) + b"\n")
        self.assertEqual([(r["verdict"], r["failures"]["reports"]) for r in log["runs"]], [("FAIL", len(failures))])

    def test_runs_follow_the_log_not_the_clock(self):
        # The phone's clock was reset between the runs: the failing second run reads older.
        clean, weak = read_text("clean.log"), read_text("weak_bit.log")
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(clean.replace(b"20261221-", b"20271221-") + weak)
            f.flush()
            rc, rep, _ = report_cli(f.name)
        self.assertEqual(rc, 1)
        self.assertEqual([r["verdict"] for r in rep["logs"][0]["runs"]], ["PASS", "FAIL"])
        self.assertEqual((rep["phones"][0]["last_verdict"], rep["phones"][0]["last_index"]), ("FAIL", 2))


class DamagedLogs(unittest.TestCase):
    """Copies of the phone's logs with lines cut, garbled or added: a line
    that may have been failure evidence never leaves a PASS."""

    def test_damage_table(self):
        clean = read_text("clean.log")
        weak = read_text("weak_bit.log")
        cut = clean.rstrip(b"\n")
        cut_at_cycle = cut[:cut.rindex(b", ts4=")]
        failure = next(line for line in lines_of(weak) if line.startswith(b"-ddr_"))
        nil = (b"-ddr_specific_value_test-\tfill failure at addr 0x(nil) (virt 0x0x7f0000000190) "
               b"is 0x55555545 (intended 0x55555555)")
        bounded = (b"-ddr_specific_value_test-\t1234567 more failures in this pass, last at addr 0x0x1a2b3c010 "
                   b"(virt 0x0x7f3a1c000190)")
        zero = clean.replace(b"memsize=72", b"memsize=0")
        cycle = lines_of(clean)[73]
        result = b"Test PASSED: 3 of 3 cycles, errcnt=0, 72 MB"
        timed = b"Test PASSED: 3 cycles in 0:07 of 0:06, errcnt=0, 72 MB"
        cases = [
            # name, log, (verdict, reports, unreadable, malformed, last cycle), extra checks
            ("last cycle line cut mid-way", cut_at_cycle, ("INCOMPLETE", 0, 1, 1, 0), {"ends_mid_line": True}),
            ("NUL block from a power loss", clean + b"\0" * 10000 + b"\n", ("PASS", 0, 1, 0, 2), {}),
            ("binary garbage mid-log", clean.replace(b"Slot 0x01", b"\xff\xfe\x00garbage\nSlot 0x01"),
             ("PASS", 0, 1, 0, 2), {}),
            ("a line of a megabyte", clean + b"x" * (1 << 20) + b"\n", ("PASS", 0, 1, 0, 2), {}),
            ("failure line of a megabyte", clean + failure + b"0" * (1 << 20) + b"\n", ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line cut at the end", clean + failure[:len(failure) // 2], ("INCOMPLETE", 0, 1, 1, 2),
             {"ends_mid_line": True}),
            ("failure line cut to its first byte", clean + b"-", ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line with a NUL", clean + failure.replace(b" is 0x", b" is\0 0x") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line after a NUL block", clean + b"\0" * 100 + failure[:20] + b"\n", ("INCOMPLETE", 0, 1, 1, 2),
             {}),
            ("failure line, invalid UTF-8", clean + failure.replace(b"addr", b"a\xc3(r") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line with a CR", clean + failure + b"\r\n", ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line with a trailing blank", clean + failure + b" \n", ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line in upper-case hex", clean + failure.replace(b"0x0x14f25b8d0", b"0x0x14F25B8D0") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("address wider than 64 bits", clean + failure.replace(b"0x0x14f25b8d0", b"0x0x1" + b"0" * 16) + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("value wider than 32 bits", clean + failure.replace(b"is 0x", b"is 0x1") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("bounded count wider than 64 bits", clean + bounded.replace(b"1234567", b"9" * 20) + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("failure line whole", clean + failure + b"\n", ("FAIL", 1, 0, 0, 2), {}),
            ("no physical address", clean + nil + b"\n", ("FAIL", 1, 0, 0, 2), {"without_phys": 1}),
            ("bounded summary counted in", clean + bounded + b"\n", ("FAIL", 1234567, 0, 0, 2),
             {"bounded_more": 1234567}),
            ("cycle line with a garbled time", replace_line(clean, b"2026", b"20261221-02:3x:02 -- Test Cycle#"),
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("errcnt no number", clean + cycle.replace(b"errcnt=0", b"errcnt=x") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("errcnt beyond 32 bits", clean + cycle.replace(b"errcnt=0", b"errcnt=4294967296") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("a temperature of 400 digits", clean + cycle.replace(b"ts0=31", b"ts0=" + b"9" * 400) + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("battery of 400 digits", clean + cycle.replace(b"31.2C", b"9" * 400 + b".2C") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("battery nan and inf", clean + cycle.replace(b"31.2C,4.213v", b"-nanC,infv") + b"\n",
             ("PASS", 0, 0, 0, 2),
             {"power": {"charger": "usb", "battery_pct": 87, "battery_c": None, "battery_v": None}}),
            ("result line cut", clean + result[:12], ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("timed result line cut", clean + timed[:-8], ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("timed result line, seconds past 59", clean + timed.replace(b"0:07", b"0:67") + b"\n",
             ("INCOMPLETE", 0, 1, 1, 2), {}),
            ("interruption line garbled", clean + b"Ramcheck Interrupted - SIG=0xzz\n", ("INCOMPLETE", 0, 1, 1, 2),
             {}),
            ("every cycle at memsize=0", zero, ("INCOMPLETE", 0, 0, 0, 2), {"reason": "no memory tested (memsize=0)"}),
            ("interrupted before the first pass", b"Running...\nRamcheck Interrupted - SIG=0xf\n\n",
             ("INCOMPLETE", 0, 0, 0, None), {}),
            ("cycle lines only: a log begun mid-run",
             b"".join(line + b"\n" for line in lines_of(clean) if b"Test Cycle" in line), ("PASS", 0, 0, 0, 2), {}),
            ("settings dump cut inside /proc/cpuinfo",
             clean[:clean.index(b"processor\t: 3")] + clean[clean.index(b"Slot 0x00"):], ("PASS", 0, 0, 0, 2), {}),
            ("dump cut inside /proc/cpuinfo, a failure line next",
             clean[:clean.index(b"processor\t: 3")] + failure + b"\n", ("FAIL", 1, 0, 0, None), {}),
            ("banner only", clean[:clean.index(b"Slot 0x00")], ("INCOMPLETE", 0, 0, 0, None),
             {"reason": "no cycle line after the start"}),
        ]
        for name, data, (verdict, reports, unreadable, malformed, last_cycle), extra in cases:
            with self.subTest(name):
                log = facts_of(data)
                self.assertEqual(len(log["runs"]), 1)
                run = log["runs"][0]
                f = run["failures"]
                self.assertEqual((run["verdict"], f["reports"] if f else 0, log["unreadable_lines"],
                                  run["malformed_lines"], run["last_cycle"]),
                                 (verdict, reports, unreadable, malformed, last_cycle), run["reason"])
                self.assertEqual(log["malformed_lines"], malformed)
                if malformed and verdict == "INCOMPLETE":
                    self.assertIn("could not be read", run["reason"])
                for key, want in extra.items():
                    got = log.get(key, run.get(key, f.get(key) if f else None))
                    if key == "reason":
                        self.assertTrue(got.startswith(want), got)
                    else:
                        self.assertEqual(got, want, key)

    def test_not_a_test_log(self):
        for name, data in [("empty", b""), ("text", b"hello\nworld\n"), ("binary", bytes(range(256)) * 400),
                           ("gzip of nothing", gzip.compress(b""))]:
            with self.subTest(name):
                with tempfile.NamedTemporaryFile(suffix=".log") as f:
                    f.write(data)
                    f.flush()
                    rc, rep, text = report_cli(f.name)
                    brief = tool("--brief", f.name).stdout.decode()
                self.assertEqual(rc, 3)
                log = rep["logs"][0]
                self.assertEqual((log["test_log"], log["runs"]), (False, []))
                self.assertIn("not a test log", log["note"])
                self.assertIn("not a test log", text)
                self.assertEqual(brief.split("\t")[1:4], ["-", "-", "INCOMPLETE"])


class CommandLine(unittest.TestCase):
    """Options, standard input and pipes, and the exit status: one line on
    standard error for every error, never a traceback."""

    def assert_one_error_line(self, done, status, text):
        err = done.stderr.decode()
        self.assertEqual(done.returncode, status, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(text, err)
        self.assertNotIn("Traceback", err)

    def test_errors(self):
        with tempfile.TemporaryDirectory() as d:
            blocker = os.path.join(d, "file")
            open(blocker, "w").close()
            cases = [
                ("no log", [], "the following arguments are required: LOG"),
                ("unknown option", ["--jsn", "x", fixture("clean.log")], "unrecognized arguments"),
                ("standard input twice", ["-", "-"], "standard input ('-') can be read once"),
                ("missing log", [fixture("clean.log"), os.path.join(d, "none.log")],
                 "none.log: cannot be read: No such file or directory"),
                ("a directory as the log", [d], f"{d}: cannot be read: Is a directory"),
                ("JSON file not writable", ["--json", os.path.join(blocker, "r.json"), fixture("clean.log")],
                 "r.json: cannot be written: Not a directory"),
                ("charts directory not writable", ["--charts", os.path.join(blocker, "charts"), fixture("clean.log")],
                 "charts: cannot be written"),
            ]
            for name, args, text in cases:
                with self.subTest(name):
                    self.assert_one_error_line(tool(*args), 2, text)
            # A failing run does not hide an unreadable file: the report is not whole.
            self.assert_one_error_line(tool(fixture("weak_bit.log"), os.path.join(d, "none.log")), 2, "none.log")

    def test_damaged_input_and_output(self):
        """What the report cannot read whole, or would destroy, never reads
        as a pass: a gzip log cut short (its last run is INCOMPLETE, whatever
        its lines said so far); a JSON path that is one of the logs (refused
        before anything is written); a phone's text in the charts' titles and
        in the tab-separated brief lines."""
        head, cycle = read_text("clean.log").rsplit(b"\n", 3)[0:2]
        lines = [cycle.replace(b"Cycle#    2", b"Cycle#%5d" % c).replace(b"cycles=2,", b"cycles=%d," % c)
                 for c in range(10, 200000, 10)]
        packed = gzip.compress(head + b"\n" + b"\n".join(lines) + b"\n")
        with tempfile.TemporaryDirectory() as d:
            cut = os.path.join(d, "cut.log.gz")
            with open(cut, "wb") as f:
                f.write(packed[:len(packed) * 9 // 10])
            done = tool("--brief", cut)
            self.assertEqual(done.returncode, 2)
            verdicts = [line.split("\t")[3] for line in done.stdout.decode().splitlines()]
            self.assertEqual(verdicts, ["INCOMPLETE"], done.stdout)
            self.assertIn("could not be read past", done.stdout.decode())

            log = os.path.join(d, "same.log")
            shutil.copy(fixture("clean.log"), log)
            self.assert_one_error_line(tool("--json", log, log), 2, "would overwrite the log")
            self.assertEqual(open(log, "rb").read(), read_text("clean.log"))

            odd = os.path.join(d, "a$\\q$.log")
            data = read_text("clean.log").replace(b"ro.boot.serialno=VPHONE0001", b"ro.boot.serialno=$\\x^$", 1)
            data += b"Test INCOMPLETE: 2 of 3 cycles, errcnt=0, 72 MB, stopped\tby the power key\n"
            with open(odd, "wb") as f:
                f.write(data)
            done = tool("-q", "--json", os.path.join(d, "r.json"), "--charts", os.path.join(d, "charts"), odd)
            self.assertNotIn(b"Traceback", done.stderr)
            self.assertIn(done.returncode, (0, 3), done.stderr)
            brief = tool("--brief", odd).stdout.decode().splitlines()
            self.assertEqual([len(line.split("\t")) for line in brief], [6])

    def test_version_and_help(self):
        done = tool("--version")
        self.assertEqual((done.returncode, done.stdout.decode()),
                         (0, "ramcheck-report 2.0 (JSON format ramcheck-report version 2)\n"))
        done = tool("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("exit status: 0 every run passed, 1 a run failed, 3 a run is incomplete", done.stdout.decode())

    def test_standard_input_and_pipes_read_like_a_file(self):
        data = read_text("weak_bit.log")
        _, want, _ = report_cli(fixture("weak_bit.log"))
        want_runs = want["logs"][0]["runs"]
        for name, stdin in [("plain", data), ("gzip", gzip.compress(data))]:
            with self.subTest(name):
                done = tool("--json", "-", "-", stdin=stdin)
                self.assertEqual(done.returncode, 1)
                got = json.loads(done.stdout)
                VALIDATOR.validate(got)
                self.assertEqual(got["logs"][0]["path"], "-")
                self.assertEqual(got["logs"][0]["runs"], want_runs)
        # A pipe given by name, as a process substitution hands it on (/dev/fd/N).
        r, w = os.pipe()
        proc = subprocess.Popen([TOOL, "--json", "-", f"/dev/fd/{r}"], pass_fds=(r,), stdout=subprocess.PIPE)
        os.close(r)
        with os.fdopen(w, "wb") as pipe:
            pipe.write(data)
        out, _ = proc.communicate()
        self.assertEqual((proc.returncode, json.loads(out)["logs"][0]["runs"]), (1, want_runs))

    def test_brief_one_line_per_run(self):
        done = tool("--brief", fixture("two_runs.log"), fixture("result_stopped.log"))
        self.assertEqual(done.returncode, 1)
        rows = [line.split("\t") for line in done.stdout.decode().splitlines()]
        self.assertEqual([r[:4] for r in rows], [[fixture("two_runs.log"), "1", "VPHONE0001", "PASS"],
                                                 [fixture("two_runs.log"), "2", "VPHONE0001", "FAIL"],
                                                 [fixture("result_stopped.log"), "1", "VPHONE0001", "INCOMPLETE"]])
        self.assertEqual([len(r) for r in rows], [6, 6, 6])
        self.assertEqual(rows[0][5], "-")
        self.assertIn("one weak bit: bit 3", rows[1][5])
        self.assertEqual(rows[2][4], "stopped by the power key after 2 of 200 cycles")
        self.assertEqual(tool("--brief", fixture("result_passed.log")).returncode, 0)


class FastPath(unittest.TestCase):
    """The word reports a block at a time give what they give one line at a
    time, also next to every near miss of their form."""

    def test_same_facts_with_and_without_the_fast_path(self):
        if not fastpath.available():
            self.skipTest("numpy (python3-numpy) not installed")
        clean = read_text("clean.log")
        cycle = lines_of(clean)[73]
        base = 0x7ffac8400000  # slot 0

        def line(i, label="ddr_random_value_test", kind="fill", xor=None, phys=None, word=None):
            xor = 0x08 << (i % 3) if xor is None else xor
            phys = 0x1a2b3c000 + 4 * (i % 700) if phys is None else phys
            word = (i * 7919) % 900 if word is None else word  # first seen out of address order
            return (f"-{label}-\t{kind} failure at addr 0x0x{phys:x} (virt 0x0x{base + 4 * word:x}) "
                    f"is 0x{xor ^ 0x5a5a5a5a:08x} (intended 0x{0x5a5a5a5a:08x})").encode()

        good = line(1)
        padded = (b"-ddr_arithmatic_sequence_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7ffac8400010) "
                  b"is 0x    123d (intended 0x    1235)")
        near = [
            good[:-1], good[:-1] + b"]", good[:-2] + b"g)", good[:-2] + b"A)", good + b" ", good + b"\r",
            good.replace(b"0x0x", b"0x0X", 1),
            good.replace(b"is 0x", b"is 0x1"), line(2, phys=0x1234567890abcdef), line(3, phys=0x1234567890abcdef0),
            good.replace(b"0x0x1a2b", b"0x(nil)"), good.replace(b"fill", b"fiil"), good.replace(b"-\t", b"- "),
            good.replace(b"random", b"rAndom"), good.replace(b"intended 0x", b"intended 0x "),
            good.replace(b"(virt 0x0x", b"(virt 0x0x0"), good.replace(b"(virt 0x0x", b"(virt 0x0xg"),
            good.replace(b"(virt 0x0x", b"(virt 0y0x"), good.replace(b"(virt 0x0x", b"(virt 0x0x1" + b"0" * 9),
            good.replace(b") is", b")  is"), padded, line(4, label="ddr_specific_value_test", xor=0),
            line(5, label="ramcheckAddressBus"), line(6, label="ramcheckAddressBus", kind="addr bit stuck high"),
            b"\0" * 130, b"", b"x" * 5000,
        ]
        mixed = []
        for i in range(6000):
            mixed.append(line(i, label=("ddr_random_value_test", "ddr_specific_value_test")[i % 7 == 0],
                              kind=("fill", "invert fill")[i % 5 == 0]))
            if i % 97 == 0:
                mixed.append(near[(i // 97) % len(near)])
            if i % 1500 == 0:
                mixed.append(cycle)
        # 300 words fill a table of 300 exactly; new ones come after another report.
        fills = [line(i, word=(i * 7919) % 300) for i in range(3000)] + [padded] + [
            line(i, word=300 + (i * 7919) % 300) for i in range(3000)]
        # Bit 3 in nearly every report: one other bit makes it no single bit.
        bits = [line(i, xor=8 if i % 50 else 16) for i in range(6000)]
        small = type("Small", (runs.Failures,), {"max_words": 300})
        cases = [("near misses among the reports", mixed, runs.Failures, True),
                 ("near misses, the table filling up", mixed, small, False),
                 ("a table filled exactly, then new words", fills, small, False),
                 ("one bit, and another in a few reports", bits, runs.Failures, True)]
        for name, body, words, complete in cases:
            with self.subTest(name):
                data = clean + b"\n".join(body) + b"\n"
                saved, add = runs.Failures, fastpath.add_batch
                batches = []
                runs.Failures = words
                fastpath.add_batch = lambda f, block, r0, r1: batches.append(r1 - r0) or add(f, block, r0, r1)
                try:
                    with_fast = facts_of(data)
                    runs.Log.fast_default = False
                    one_by_one = facts_of(data)
                    del with_fast["path"], one_by_one["path"]
                finally:
                    runs.Log.fast_default = True
                    runs.Failures, fastpath.add_batch = saved, add
                self.assertEqual(with_fast, one_by_one)
                self.assertGreater(sum(batches), 5000, "the fast path took the word reports")
                f = with_fast["runs"][0]["failures"]
                self.assertGreater(f["report_lines"], 5900)
                self.assertEqual(f["distinct_words_complete"], complete)


class Analysis(unittest.TestCase):
    """What a set of failure lines, added to a clean run, is said to point at."""

    def test_analysis_table(self):
        clean = read_text("clean.log")
        slot0 = 0x7ffac8400000

        def word(addr, value, intended, label="ddr_random_value_test", kind="fill", virt=None):
            virt = 0x7f0000000000 + addr if virt is None else virt
            return (f"-{label}-\t{kind} failure at addr 0x0x{addr:x} (virt 0x0x{virt:x}) "
                    f"is 0x{value:08x} (intended 0x{intended:08x})").encode()

        cases = [
            ("one data line stuck at 1", [word(0x1000 + 0x1040 * i, 0x20 | i << 8, i << 8) for i in range(3)],
             "3 failing words; bit 5 in every report, always read 1 (stuck at 1): one data line"),
            # A data line fails across the pool; one page's words with one bit are one bit position there.
            ("one bit stuck in 80 words of one page", [word(0x3000 + 4 * i, 1 << 10, 0) for i in range(80)],
             "80 failing words; bit 10 in every report, always read 1 (stuck at 1), all in one page: one bit "
             "position in one page, not a data line; all in the page at 0x3000"),
            # Decided per word, not from the bits of all words together.
            ("five single-bit faults in five words", [word(0x10040 * (i + 1), 1 << (3 * i), 0) for i in range(5)],
             "5 failing words; one bit in each word (bits 0, 3, 6, 9, 12): independent cells"),
            ("a whole word wrong", [word(0x8000, 0x00ff00ff, 0xff00ff00), word(0x9000, 0x1, 0x0)],
             "up to 32 of 32 bits of a word fail: whole words are wrong"),
            # No report shows one word holding another's value: no address line is named.
            ("three stuck bits at offsets differing in bits 17 and 18",
             [word(0x23400100 + off, 1 << b, 0, virt=slot0 + off)
              for off, b in ((0x100, 1), (0x20100, 7), (0x40100, 20))],
             "3 failing words, independent: none holds another word's value (no address line); one bit in each word "
             "(bits 1, 7, 20): independent cells"),
            ("a bit that reads 0", [word(0x2000, 0x0, 0x10, kind="invert fill")],
             "bit 4 of one word (phys 0x2000) in every report, always read 0 (stuck at 0)"),
            ("a few bits over two pages", [word(0x5000, 0x3, 0x0), word(0x6ff0, 0x1, 0x0)],
             "only bits 0, 1 fail; all in the 0x4000-byte block at 0x4000"),
            ("table checksum", [b"-ddrTableTest-initCRC-\tchecksum fails.  newCRC is 0x12345678 (intended 0x9abcdef0)"],
             "1 table checksum failure(s)"),
            # The word at 0x1100 holds the value written to the word at 0x100.
            ("two words at slot offsets 0x100 and 0x1100, one holding the other's value",
             [word(0x23456100, 0x0, 0x5a5a1234, virt=slot0 + 0x100),
              word(0x3a5e1100, 0x5a5a1234, 0x77770000, virt=slot0 + 0x1100)],
             "2 failing words, in pages whose offsets differ only in bit 12 (aliased pages: address line 12)"),
            ("the same, with a test that writes one value to every word",
             [word(0x23456100, 0x0, 0x5a5a1234, virt=slot0 + 0x100, label="ddr_specific_value_test"),
              word(0x3a5e1100, 0x5a5a1234, 0x77770000, virt=slot0 + 0x1100, label="ddr_specific_value_test")],
             "2 failing words, independent: none holds another word's value (no address line)"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                run = facts_of(clean + b"".join(line + b"\n" for line in lines))["runs"][0]
                self.assertEqual(run["verdict"], "FAIL")
                self.assertIn(want, run["failures"]["analysis"])


class BoundedState(unittest.TestCase):
    """A long or badly failing run keeps a bounded state, and a log of many
    runs hands each on once it has ended."""

    def test_failing_words_table_is_capped(self):
        run = runs.Run(1, 1)
        n = runs.MAX_WORDS + 100
        for i in range(n):
            m = runs.L.WORD_FAILURE.fullmatch(f"-ddr_random_value_test-\tfill failure at addr 0x0x{0x100000 + 4 * i:x} "
                                              f"(virt 0x0x{0x7f0000000000 + 4 * i:x}) is 0x00000008 "
                                              f"(intended 0x00000000)".encode())
            run.word_failure(m)
        f = run.failures
        self.assertEqual((f.lines, len(f.words), f.words_complete, f.one_bit, f.single_bit),
                         (n, runs.MAX_WORDS, False, 3, True))

    def test_cycle_series_is_thinned_evenly(self):
        run = runs.Run(1, 1)
        n = 5 * runs.MAX_SERIES + 7
        for c in range(n):
            run.cycle(runs.L.CYCLE.fullmatch(
                f"20260101-00:00:00 -- Test Cycle#{c:5d}, settings (CHGR=usb, B=87%,31.2C,4.213v, "
                f"ON:0-7, 0.7Ghz:0.9Ghz, inter, memsize=72, cycles={c}, errcnt=0, ts0={c % 50})".encode()))
        cycles = [p[0] for p in run.series]
        self.assertEqual(run.cycle_lines, n)
        self.assertLessEqual(len(cycles), runs.MAX_SERIES)
        self.assertGreaterEqual(len(cycles), runs.MAX_SERIES // 2)
        steps = {b - a for a, b in zip(cycles, cycles[1:])}
        self.assertEqual(steps, {run.series_step})
        self.assertEqual(cycles[0], 0)

    def test_runs_are_handed_on_as_they_end(self):
        clean = lines_of(read_text("clean.log"))
        one = b"\n".join([b"Running...", start_line(1, 1), clean[73].replace(b"#    2", b"#    0"),
                          b"Test PASSED: 1 of 1 cycles, errcnt=0, 72 MB", b""])
        n = 3 * (1 << 20) // len(one)  # three blocks of the reader
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(one * n)
            f.flush()
            log = runs.Log(f.name)
            alive, most = [], 0
            for run in log.runs():
                alive.append(weakref.ref(run))
                del run
                most = max(most, sum(ref() is not None for ref in alive[-n:]))
        self.assertEqual((log.count, len(alive)), (n, n))
        # Never more than the runs of one block at once.
        self.assertLess(most, n // 2)


if __name__ == "__main__":
    unittest.main()
