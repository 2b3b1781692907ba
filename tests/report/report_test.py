#!/usr/bin/python3
"""The run report (tools/report/ramcheck-report) over logs made by the
virtual phone (fixtures/, see make_fixtures.sh) and over damaged copies of
them: the JSON field by field, the exit status, the charts' series."""
import gzip
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(PROJECT, "tools", "report", "ramcheck-report")
FIXTURES = os.path.join(HERE, "fixtures")
sys.path.insert(0, os.path.join(PROJECT, "tools", "report"))

import ramreport  # noqa: E402
from ramreport import runs  # noqa: E402

SENSORS = 13  # thermal zones 0-12 of the virtual phone


def fixture(name):
    return os.path.join(FIXTURES, name)


def read_text(name):
    with open(fixture(name), "rb") as f:
        return f.read()


def report_cli(*args):
    """(exit status, JSON report, text) of the tool itself."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "r.json")
        done = subprocess.run([TOOL, "--json", out, *args], stdout=subprocess.PIPE, text=True)
        with open(out) as f:
            return done.returncode, json.load(f), done.stdout


def facts_of(data):
    """The report of one log holding DATA (bytes)."""
    with tempfile.NamedTemporaryFile(suffix=".log") as f:
        f.write(data)
        f.flush()
        return ramreport.read([f.name])["logs"][0]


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

    CASES = [
        # fixture, exit, [(verdict, ending kind, cycle lines, last cycle, errcnt, MB, slots)]
        ("clean.log", 0, [("PASS", "last_cycle_line", 2, 2, 0, 72, 2)]),
        ("weak_bit.log", 1, [("FAIL", "last_cycle_line", 2, 2, 3, 72, 2)]),
        ("alias.log", 1, [("FAIL", "last_cycle_line", 1, 0, 1, 36, 1)]),
        ("interrupted.log", 0, [("PASS", "interrupted", 1, 0, 0, 36, 1)]),
        ("two_runs.log", 1, [("PASS", "last_cycle_line", 2, 2, 0, 72, 2),
                             ("FAIL", "last_cycle_line", 2, 2, 3, 72, 2)]),
    ]

    def test_runs_field_by_field(self):
        for name, status, want in self.CASES:
            with self.subTest(name):
                rc, rep, _ = report_cli(fixture(name))
                self.assertEqual((rep["format"], rep["version"]), ("ramcheck-report", 1))
                self.assertEqual(rc, status)
                log = rep["logs"][0]
                self.assertEqual((log["test_log"], log["unreadable_lines"], log["note"]), (True, 0, None))
                got = [(r["verdict"], r["ending"]["kind"], r["cycle_lines"], r["last_cycle"], r["errcnt"],
                        r["memory_mb"], r["slots"]) for r in log["runs"]]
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
                    self.assertEqual(r["failures"] is None, r["verdict"] == "PASS")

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
        line = next(x for x in weak.split(b"\n") if x.startswith(b"-ddr_specific_value_test-\t"))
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
        e = rep["logs"][0]["runs"][0]["ending"]
        self.assertEqual((e["kind"], e["signal"], e["signal_name"]), ("interrupted", 15, "SIGTERM"))

    def test_several_logs_one_row_per_phone(self):
        rc, rep, text = report_cli(fixture("clean.log"), fixture("two_runs.log"))
        self.assertEqual(rc, 1)
        self.assertEqual(len(rep["phones"]), 1)
        row = rep["phones"][0]
        self.assertEqual((row["serial"], row["runs"], row["PASS"], row["FAIL"], row["INCOMPLETE"], row["last_verdict"]),
                         ("VPHONE0001", 3, 2, 1, 0, "FAIL"))
        self.assertEqual(len(row["logs"]), 2)
        self.assertIn("phones:", text)
        # The latest run by its cycle lines, whatever the order of the logs.
        _, rep, _ = report_cli(fixture("two_runs.log"), fixture("clean.log"))
        self.assertEqual(rep["phones"][0]["last_verdict"], "FAIL")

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


def replace_line(data, starts, new):
    """DATA with its first line starting with STARTS replaced by NEW (bytes, no newline)."""
    lines = data.split(b"\n")
    i = next(i for i, line in enumerate(lines) if line.startswith(starts))
    lines[i] = new
    return b"\n".join(lines)


class DamagedLogs(unittest.TestCase):
    """Copies of the phone's logs with lines cut, garbled or added."""

    def test_damage_table(self):
        clean = read_text("clean.log")
        weak = read_text("weak_bit.log")
        cut = clean.rstrip(b"\n")
        cut_at_cycle = cut[:cut.rindex(b", ts4=")]
        failure = next(line for line in weak.split(b"\n") if line.startswith(b"-ddr_"))
        nil = (b"-ddr_specific_value_test-\tfill failure at addr 0x(nil) (virt 0x0x7f0000000190) "
               b"is 0x55555545 (intended 0x55555555)")
        bounded = (b"-ddr_specific_value_test-\t1234567 more failures in this pass, last at addr 0x0x1a2b3c010 "
                   b"(virt 0x0x7f3a1c000190)")
        zero = clean.replace(b"memsize=72", b"memsize=0")
        cases = [
            # name, log, (verdict, reports, unreadable, last cycle), extra checks
            ("last cycle line cut mid-way", cut_at_cycle, ("PASS", 0, 1, 0), {"ends_mid_line": True}),
            ("NUL block from a power loss", clean + b"\0" * 10000 + b"\n", ("PASS", 0, 1, 2), {}),
            ("binary garbage mid-log", clean.replace(b"Slot 0x01", b"\xff\xfe\x00garbage\nSlot 0x01"),
             ("PASS", 0, 1, 2), {}),
            ("a line of a megabyte", clean + b"x" * (1 << 20) + b"\n", ("PASS", 0, 1, 2), {}),
            ("failure line cut short", clean + failure[:len(failure) // 2], ("PASS", 0, 1, 2),
             {"ends_mid_line": True}),
            ("failure line whole", clean + failure + b"\n", ("FAIL", 1, 0, 2), {}),
            ("no physical address", clean + nil + b"\n", ("FAIL", 1, 0, 2), {"without_phys": 1}),
            ("bounded summary counted in", clean + bounded + b"\n", ("FAIL", 1234567, 0, 2),
             {"bounded_more": 1234567}),
            ("cycle line with a garbled number", replace_line(clean, b"2026", b"20261221-02:3x:02 -- Test Cycle#"),
             ("PASS", 0, 1, 2), {}),
            ("every cycle at memsize=0", zero, ("INCOMPLETE", 0, 0, 2),
             {"reason": "no memory tested (memsize=0)"}),
            ("interrupted before the first pass", b"Running...\nRamcheck Interrupted - SIG=0xf\n\n",
             ("INCOMPLETE", 0, 0, None), {}),
            ("cycle lines only: a log begun mid-run",
             b"".join(line + b"\n" for line in clean.split(b"\n") if b"Test Cycle" in line), ("PASS", 0, 0, 2), {}),
            ("settings dump cut inside /proc/cpuinfo",
             clean[:clean.index(b"processor\t: 3")] + clean[clean.index(b"Slot 0x00"):], ("PASS", 0, 0, 2), {}),
            ("banner only", clean[:clean.index(b"Slot 0x00")], ("INCOMPLETE", 0, 0, None),
             {"reason": "no cycle line after the start"}),
        ]
        for name, data, (verdict, reports, unreadable, last_cycle), extra in cases:
            with self.subTest(name):
                log = facts_of(data)
                self.assertEqual(len(log["runs"]), 1)
                run = log["runs"][0]
                f = run["failures"]
                self.assertEqual((run["verdict"], f["reports"] if f else 0, log["unreadable_lines"], run["last_cycle"]),
                                 (verdict, reports, unreadable, last_cycle))
                for key, want in extra.items():
                    got = log.get(key, run.get(key, f.get(key) if f else None))
                    self.assertEqual(got, want, key)

    def test_not_a_test_log(self):
        for name, data in [("empty", b""), ("text", b"hello\nworld\n"), ("binary", bytes(range(256)) * 400),
                           ("gzip of nothing", gzip.compress(b""))]:
            with self.subTest(name):
                with tempfile.NamedTemporaryFile(suffix=".log") as f:
                    f.write(data)
                    f.flush()
                    rc, rep, text = report_cli(f.name)
                self.assertEqual(rc, 3)
                log = rep["logs"][0]
                self.assertEqual((log["test_log"], log["runs"]), (False, []))
                self.assertIn("not a test log", log["note"])
                self.assertIn("not a test log", text)

    def test_missing_file_is_said(self):
        rc, rep, _ = report_cli("/nonexistent/ramcheck.log")
        self.assertEqual(rc, 3)
        self.assertIn("cannot be read", rep["logs"][0]["note"])


class Analysis(unittest.TestCase):
    """What a set of failure lines, added to a clean run, is said to point at."""

    def test_analysis_table(self):
        clean = read_text("clean.log")

        def word(addr, value, intended, label="ddr_random_value_test", kind="fill"):
            return (f"-{label}-\t{kind} failure at addr 0x0x{addr:x} (virt 0x0x7f00{addr:08x}) "
                    f"is 0x{value:08x} (intended 0x{intended:08x})").encode()

        cases = [
            ("one data line stuck at 1", [word(0x1000 + 0x40 * i, 0x20 | i << 8, i << 8) for i in range(3)],
             "3 failing words; bit 5 in every report, always read 1 (stuck at 1): one data line"),
            ("a bit that reads 0", [word(0x2000, 0x0, 0x10, kind="invert fill")],
             "bit 4 of one word (phys 0x2000) in every report, always read 0 (stuck at 0)"),
            ("a few bits over two pages", [word(0x5000, 0x3, 0x0), word(0x6ff0, 0x1, 0x0)],
             "only bits 0, 1 fail; all in the 0x4000-byte block at 0x4000"),
            ("table checksum", [b"-ddrTableTest-initCRC-\tchecksum fails.  newCRC is 0x12345678 (intended 0x9abcdef0)"],
             "1 table checksum failure(s)"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                run = facts_of(clean + b"".join(line + b"\n" for line in lines))["runs"][0]
                self.assertEqual(run["verdict"], "FAIL")
                self.assertIn(want, run["failures"]["analysis"])


class BoundedState(unittest.TestCase):
    """A long or badly failing run keeps a bounded state."""

    def test_failing_words_table_is_capped(self):
        run = runs.Run(1)
        n = runs.MAX_WORDS + 100
        for i in range(n):
            run.feed(i, f"-ddr_random_value_test-\tfill failure at addr 0x0x{0x100000 + 4 * i:x} "
                        f"(virt 0x0x{0x7f0000000000 + 4 * i:x}) is 0x00000008 (intended 0x00000000)")
        f = run.failures
        self.assertEqual((f.lines, len(f.words), f.words_complete, f.one_bit, f.single_bit),
                         (n, runs.MAX_WORDS, False, 3, True))

    def test_cycle_series_is_thinned_evenly(self):
        run = runs.Run(1)
        n = 5 * runs.MAX_SERIES + 7
        for c in range(n):
            run.feed(c, f"20260101-00:00:00 -- Test Cycle#{c:5d}, settings (CHGR=usb, B=87%,31.2C,4.213v, "
                        f"ON:0-7, 0.7Ghz:0.9Ghz, inter, memsize=72, cycles={c}, errcnt=0, ts0={c % 50})")
        cycles = [p[0] for p in run.series]
        self.assertEqual(run.cycle_lines, n)
        self.assertLessEqual(len(cycles), runs.MAX_SERIES)
        self.assertGreaterEqual(len(cycles), runs.MAX_SERIES // 2)
        steps = {b - a for a, b in zip(cycles, cycles[1:])}
        self.assertEqual(steps, {run.series_step})
        self.assertEqual(cycles[0], 0)


if __name__ == "__main__":
    unittest.main()
