#!/usr/bin/python3
"""The station's answer to "did this phone pass?", attacked: phones that
share a log serial or a whole log, runs stored out of order and retests,
stores that fail, schema versions, and bad input (a huge serial, serials
named like the session's files, formulas for a spreadsheet, secrets in a
store's URL, control characters from a phone, nonsense numbers, a huge
log). The station runs as the line runs it, over a scripted adb client
(fake_adb.py) whose phones are folders; imports and views go through the
command too."""
import csv
import html.parser
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import report, show, store  # noqa: E402
from stationlib.record import RunRecord  # noqa: E402
from support import FAKE_ADB, FAKE_TESTER, STATION, FakeLab, fixture  # noqa: E402

FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")
BOARD = "0123456789ABCDEF"


def station(*args, env=None):
    done = subprocess.run([STATION, *args], capture_output=True, text=True, timeout=120, env=env)
    return done.returncode, done.stdout, done.stderr


class Lab(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="station-trust-")
        self.lab = FakeLab(os.path.join(self.tmp, "lab"))
        self.out = os.path.join(self.tmp, "out")
        self.db = os.path.join(self.out, "results.sqlite3")

    def tearDown(self):
        self.lab.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_station(self, *args):
        return station("run", "--adb", FAKE_ADB, "--arm64", FAKE_TESTER, "--out", self.out, "--poll", "0.2",
                       "--station", "line-1", *args, env=self.lab.env())

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def latest(self, *args):
        status, out, err = station("show", "--db", self.db, "--format", "json", *args)
        self.assertEqual(status, 0, err)
        return json.loads(out)["rows"]

    def session(self):
        return os.path.join(self.out, sorted(n for n in os.listdir(self.out) if not n.endswith(".sqlite3"))[-1])


class Identity(Lab):
    def test_phones_sharing_a_log(self):
        """Two phones whose logs are byte for byte the same, stating a board
        default serial, one crashing (exit 11) and one passing, and a network
        phone whose log states another serial: three phones, each with its
        verdict, flagged in show and on the page."""
        same = fixture("clean.log", BOARD)
        self.lab.add("PHONE-A", same, seconds=0.3, status=11)
        self.lab.add("PHONE-B", same, seconds=0.3)
        self.lab.add("192.168.1.5:5555", fixture("clean.log", "R58MNET"), seconds=0.3)
        status, out, err = self.run_station("--cycles", "3:1", "--serial", "PHONE-A", "--serial", "PHONE-B",
                                            "--serial", "192.168.1.5:5555")
        self.assertEqual(status, 1, out + err)
        rows = {r["serial"]: r for r in self.latest()}
        self.assertEqual({s: (r["verdict"], r["log_serial"]) for s, r in rows.items()},
                         {"PHONE-A": ("FAIL", BOARD), "PHONE-B": ("PASS", BOARD),
                          "192.168.1.5:5555": ("PASS", "R58MNET")})
        self.assertIn("SIGSEGV", rows["PHONE-A"]["reason"])
        self.assertEqual(rows["PHONE-A"]["flags"], f"log serial {BOARD} is a board default; log serial {BOARD} also "
                                                   "on PHONE-B")
        self.assertEqual(rows["192.168.1.5:5555"]["flags"], "log states serial R58MNET")
        table = station("show", "--db", self.db)[1]
        self.assertIn(f"flags: log serial {BOARD} is a board default; log serial {BOARD} also on PHONE-A", table)
        phones = os.path.join(self.session(), "phones")
        net = next(n for n in os.listdir(phones) if "5555" in n)
        with open(os.path.join(self.session(), "index.html")) as f:
            overview = f.read()
        self.assertIn(f'title="PHONE-A: FAIL; the tester crashed (SIGSEGV); log serial {BOARD} is a board default; '
                      f'log serial {BOARD} also on PHONE-B"', overview, "the flags on the phone's tile")
        with open(os.path.join(phones, "PHONE-A", "index.html")) as f:
            self.assertIn(f"log serial {BOARD} also on PHONE-B", f.read())
        with open(os.path.join(phones, net, "index.html")) as f:
            self.assertIn("<th>log serial</th><td>R58MNET</td>", f.read())

        # The pulled logs imported again: one phone's log adds nothing under
        # its phone; a board default or another phone's log serial needs --serial.
        pulled = {"PHONE-A": os.path.join(phones, "PHONE-A", "ramcheck.log"),
                  "NET": os.path.join(phones, net, "ramcheck.log")}
        cases = [
            ([pulled["PHONE-A"]], 3,
             f"0 runs, 0 new; 1 with the board default serial {BOARD} left out (give --serial)"),
            (["--serial", "PHONE-A", pulled["PHONE-A"]], 0, "1 run, 0 new"),
            ([pulled["NET"]], 3, "1 with serial R58MNET, which the logs of 192.168.1.5:5555 state left out"),
            (["--serial", "192.168.1.5:5555", pulled["NET"]], 0, "1 run, 0 new"),
            ([self.write("new.log", fixture("clean.log", "R58MNEW"))], 0, "1 run, 1 new"),
        ]
        for args, want_status, part in cases:
            with self.subTest(args=args):
                status, out, err = station("import", "--db", self.db, *args)
                self.assertEqual(status, want_status, out + err)
                self.assertIn(part, out)
        self.assertEqual(len(self.latest()), 4)


class History(Lab):
    def import_log(self, data, serial="PHONE-1"):
        path = self.write("x.log", data)
        status, out, err = station("import", "--db", self.db, "--serial", serial, path)
        self.assertEqual(status, 0, out + err)

    def test_order_of_receipt(self):
        """A newer FAIL from a phone whose clock was reset (1970) comes after
        an older PASS: it is the latest. An old PASS imported late is the
        latest, but the phone is marked as one that failed."""
        self.import_log(fixture("clean.log", day="20261221"))
        self.import_log(fixture("weak_bit.log", day="19700101"))
        (row,) = self.latest()
        self.assertEqual((row["verdict"], row["started"], row["runs"], row["failed"]),
                         ("FAIL", "1970-01-01T02:47:48", 2, 1))
        self.import_log(fixture("clean.log", day="20260101"))
        (row,) = self.latest()
        self.assertEqual((row["verdict"], row["runs"], row["failed"]), ("PASS", 3, 1))
        self.assertEqual([r["serial"] for r in self.latest("failed")], ["PHONE-1"])
        self.assertEqual([r["verdict"] for r in json.loads(station("show", "--db", self.db, "runs", "--format",
                                                                   "json")[1])["rows"]], ["PASS", "FAIL", "PASS"],
                         "newest received first")
        self.assertIn("PASS, retest 2, failed before: 1", station("show", "--db", self.db)[1])

    def test_retest_failed(self):
        """run --retest-failed runs the FAIL and INCOMPLETE phones of the
        last session again, with its argument; the history stays visible."""
        self.lab.add("GOOD", fixture("clean.log", "GOOD"), seconds=0.3)
        self.lab.add("BAD", fixture("weak_bit.log", "BAD"), seconds=0.3, status=1)
        self.lab.add("AWAY", fixture("clean.log", "AWAY"), seconds=0.3, state="unauthorized")
        status, out, err = self.run_station("--cycles", "3:1", "--serial", "GOOD", "--serial", "BAD",
                                            "--serial", "AWAY")
        self.assertEqual(status, 1, out + err)
        first = self.session()
        self.lab.script("BAD", fixture("clean.log", "BAD"), seconds=0.3)
        self.lab.phones["AWAY"]["state"] = "device"
        self.lab.save()
        status, out, err = self.run_station("--retest-failed")
        self.assertEqual(status, 0, out + err)
        self.assertIn("2 phones over adb, argument 3:1", out)
        with open(os.path.join(self.session(), "session.json")) as f:
            retest = json.load(f)
        self.assertEqual((sorted(retest["plan"]["serials"]), retest["plan"]["retest_of"]),
                         (["AWAY", "BAD"], os.path.basename(first)))
        self.assertEqual([e[0] for e in self.lab.testers("GOOD")], ["start", "end"], "a passing phone not again")
        rows = {r["serial"]: (r["verdict"], r["runs"], r["failed"]) for r in self.latest()}
        self.assertEqual(rows, {"GOOD": ("PASS", 1, 0), "BAD": ("PASS", 2, 1), "AWAY": ("PASS", 2, 0)})
        self.assertEqual([r["serial"] for r in self.latest("failed")], ["BAD"])
        self.assertIn("PASS, retest 1, failed before: 1", station("show", "--db", self.db)[1])


V1_SCHEMA = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE phones (serial TEXT PRIMARY KEY, model TEXT, ram_mb BIGINT, first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, serial TEXT NOT NULL REFERENCES phones (serial), station TEXT NOT NULL,
  session TEXT, fingerprint TEXT NOT NULL UNIQUE, log_path TEXT, first_line BIGINT, last_line BIGINT, started TEXT,
  ended TEXT, duration_s DOUBLE PRECISION, requested_cycles BIGINT, done_cycles BIGINT, tested_mb BIGINT,
  total_mb BIGINT, verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'INCOMPLETE')), reason TEXT NOT NULL,
  analysis TEXT, exit_status BIGINT, peak_temp_c BIGINT, tester_build TEXT,
  failure_rows_dropped BIGINT NOT NULL DEFAULT 0, stored TEXT NOT NULL);
CREATE INDEX runs_serial ON runs (serial, started);
CREATE TABLE failures (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id BIGINT NOT NULL REFERENCES runs (id),
  test TEXT NOT NULL, kind TEXT NOT NULL, phys TEXT, virt TEXT, bit BIGINT, reports BIGINT NOT NULL);
CREATE INDEX failures_run ON failures (run_id);
CREATE TABLE address_lines (run_id BIGINT NOT NULL REFERENCES runs (id), line BIGINT NOT NULL,
  source TEXT NOT NULL, PRIMARY KEY (run_id, line, source));
INSERT INTO meta VALUES ('schema_version', '1');
"""


def v1_rows(run_hash):
    """A phone, its run (with the fingerprint the first schema gave it: the
    run's hash alone) and a failure, as the first schema's station stored them."""
    return [("INSERT INTO phones VALUES ('VPHONE0001', 'Line Phone 8', 7561, '2026-12-21T08:00:00+00:00', "
             "'2026-12-21T08:00:00+00:00')", ()),
            ("INSERT INTO runs (serial, station, fingerprint, first_line, last_line, started, verdict, reason, stored) "
             "VALUES ('VPHONE0001', 'line-1', ?, 1, 83, '2026-12-21T02:47:46', 'FAIL', '9 failure reports', "
             "'2026-12-21T08:00:00+00:00')", (run_hash,)),
            ("INSERT INTO failures (run_id, test, kind, phys, virt, bit, reports) VALUES (1, "
             "'ddr_specific_value_test', 'fill', '0x14f25b8d0', '0x7f0000001000', 3, 9)", ())]


def log_hash(path):
    from ramlog import runscan
    (scan,) = runscan.scan(path, [1])
    return scan.fingerprint


class Stores(Lab):
    def test_store_that_failed(self):
        """A store that cannot be opened is an error of its own at the end,
        never named as where the results are; all passed: exit status 2."""
        self.lab.add("OK1", fixture("clean.log", "OK1"), seconds=0.3)
        blocker = self.write("blocker", b"")
        bad = os.path.join(blocker, "results.sqlite3")
        status, out, err = self.run_station("--cycles", "3:1", "--db", self.db, "--db", bad)
        self.assertEqual(status, 2, out + err)
        self.assertIn(f"store: {self.db}\n", out)
        self.assertNotIn(bad, out)
        self.assertIn(f"error: the store {bad} could not be opened; the results are not in it", err.splitlines()[-1])

    def test_schema_versions(self):
        """A store of the first schema is migrated and keeps its rows (its
        run's fingerprint now the phone's: its log imported again adds
        nothing); a newer one is refused."""
        weak = os.path.join(FIXTURES, "weak_bit.log")
        os.makedirs(self.out)
        db = sqlite3.connect(self.db)
        db.executescript(V1_SCHEMA)
        for sql, params in v1_rows(log_hash(weak)):
            db.execute(sql, params)
        db.commit()
        db.close()
        (row,) = self.latest()
        self.assertEqual((row["serial"], row["verdict"], row["addresses"], row["log_serial"]),
                         ("VPHONE0001", "FAIL", "0x14f25b8d0", None))
        s = store.Store(self.db)
        self.assertEqual(s.rows("SELECT value FROM meta WHERE key = 'schema_version'"),
                         [{"value": str(store.SCHEMA_VERSION)}])
        self.assertEqual(s.rows("SELECT budget_s, time_run_s FROM runs"), [{"budget_s": None, "time_run_s": None}])
        s.close()
        self.assertEqual(station("import", "--db", self.db, weak)[:2], (0, f"{weak}: 1 run, 0 new\n"))
        db = sqlite3.connect(self.db)
        db.execute("UPDATE meta SET value = '99' WHERE key = 'schema_version'")
        db.commit()
        db.close()
        status, _, err = station("show", "--db", self.db)
        self.assertEqual(status, 2)
        self.assertIn(f"the store's schema version is 99, newer than this station's {store.SCHEMA_VERSION}", err)


class BadInput(Lab):
    def test_huge_serial_and_serials_named_like_the_sessions_files(self):
        """A 300-character serial is that phone's trouble alone, and phones
        named junit.xml, index.html, session.json and station keep out of
        the session's own files."""
        names = ["junit.xml", "index.html", "session.json", "station", "lock", "phones"]
        for name in names:
            self.lab.add(name, fixture("clean.log", name), seconds=0.3)
        huge = "S" * 300
        args = ["--cycles", "3:1", "--reconnect", "1", "--serial", huge] + [a for n in names for a in ("--serial", n)]
        status, out, err = self.run_station(*args)
        self.assertEqual(status, 3, out + err)
        self.assertNotIn("Traceback", err)
        session = self.session()
        suite = ET.parse(os.path.join(session, "junit.xml")).getroot().find("testsuite")
        verdicts = {c.get("name"): c.find("error") is None for c in suite.findall("testcase")}
        self.assertEqual(verdicts, {huge: False, **{n: True for n in names}})
        with open(os.path.join(session, "session.json")) as f:
            self.assertEqual(len(json.load(f)["phones"]), 7)
        with open(os.path.join(session, "index.html")) as f:
            self.assertIn(huge, f.read())

    def test_control_characters(self):
        """Escape sequences from a phone never reach the terminal, the page
        or the JUnit file raw; a station name with a control character still
        gives JUnit that parses; a serial with a double quote stays inside
        its attribute on the page."""
        model = "Line\x1b]0;owned\x07\x1b[2J Phone\x01"
        serial = 'Q"><b>\x1b[31m1'
        self.lab.add(serial, fixture("clean.log", "Q1"), seconds=0.3, props={"ro.product.model": model})
        status, out, err = self.run_station("--cycles", "3:1", "--serial", serial, "--station", "line\x01one")
        self.assertEqual(status, 0, out + err)
        for text in (out, err):
            self.assertNotRegex(text, "[\x00-\x08\x0b-\x1f\x7f]")
        self.assertIn("Line\\x1b]0;owned\\x07\\x1b[2J Phone\\x01", out)
        session = self.session()
        with open(os.path.join(session, "index.html")) as f:
            page = f.read()
        self.assertNotRegex(page, "[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")

        class Rows(html.parser.HTMLParser):
            serials = []

            def handle_starttag(self, tag, attrs):
                if tag == "a" and dict(attrs).get("data-serial"):  # the phone's tile
                    self.serials.append(dict(attrs)["data-serial"])

        Rows().feed(page)
        self.assertEqual(Rows.serials, ['Q"><b>\\x1b[31m1'])
        phones = os.path.join(session, "phones")
        with open(os.path.join(phones, os.listdir(phones)[0], "index.html")) as f:
            phone_page = f.read()
        self.assertNotRegex(phone_page, "[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
        self.assertIn("<td>Line\\x1b]0;owned\\x07\\x1b[2J Phone\\x01</td>", phone_page)
        self.assertNotIn("<b>", phone_page)
        root = ET.parse(os.path.join(session, "junit.xml")).getroot()
        self.assertEqual(root.find("testsuite").get("hostname"), "line\\x01one")
        self.assertEqual([c.get("name") for c in root.iter("testcase")], ['Q"><b>\\x1b[31m1'])
        status, table, _ = station("show", "--db", self.db)
        self.assertNotIn("\x1b", table)

    def test_usage_errors(self):
        build = self.write("ramcheck_mode", b"")
        run = ["run", "--serial", "X", "--arm64", build, "--out", self.out]
        cases = [(run + ["--cycles", "2:1", "--poll", "nan"], "--poll wants seconds"),
                 (run + ["--cycles", "2:1", "--poll", "inf"], "--poll wants seconds"),
                 (run + ["--cycles", "2:1", "--poll", "1e-300"], "--poll wants seconds"),
                 (run + ["--cycles", "2:1", "--timeout", "nan"], "--timeout wants seconds"),
                 (run + ["--cycles", "2:1", "--reconnect=-inf"], "--reconnect wants seconds"),
                 (run + ["--cycles", "2:1", "--jobs", "-1"], "--jobs wants"),
                 # A timed run: either --cycles or --minutes, a time of a second or more, a time-out past it.
                 (run + ["--cycles", "2:1", "--minutes", "30"], "not allowed with argument --cycles"),
                 (run + ["--minutes", "0"], "--minutes wants a time of at least one second"),
                 (run + ["--minutes", "0.5s"], "--minutes wants MINUTES[:SLOTS]"),
                 (run + ["--minutes", "time:30"], "--minutes wants MINUTES[:SLOTS]"),
                 (run + ["--minutes", "1", "--timeout", "60"], "--timeout 60 is not more than the 1:00 asked"),
                 (run + ["--minutes", "43200"], "longer than a phone's run may take (30 days)"),
                 (run + ["--resume"], "no unfinished session"),
                 (run[:1] + ["--retest-failed", "--arm64", build, "--out", self.out], "no finished session"),
                 (["show", "--since", "2026-13-45", "--db", build], "--since wants a day"),
                 (["show", "--min-phones", "-5", "--db", build], "--min-phones wants 1 or more")]
        for args, part in cases:
            with self.subTest(args):
                status, _, err = station(*args)
                self.assertEqual(status, 2, err)
                self.assertIn(part, err)

    def test_secrets_never_shown(self):
        cases = ["postgresql://station:hunter22@127.0.0.1:1/x",
                 "postgresql://station@127.0.0.1:1/x?password=hunter22",
                 "postgres://station@127.0.0.1:1/x?sslmode=disable&password=hunter22",
                 "postgresql://station@127.0.0.1:1/x?%70assword=hunter22",
                 "postgresql://station:hun/ter22@127.0.0.1:1/x",
                 "postgresql://station@127.0.0.1:1/x?sslpassword=hunter22"]
        for url in cases:
            with self.subTest(url):
                self.assertNotIn("hunter22", store.describe(url))
                self.assertNotIn("ter22", store.describe(url))
                status, out, err = station("import", "--db", url, os.path.join(FIXTURES, "clean.log"))
                self.assertEqual(status, 2)
                self.assertIn("cannot open the store postgresql://station@127.0.0.1:1/x"
                              if url.startswith("postgresql") else "cannot open the store postgres://", err)
                self.assertNotIn("hunter22", out + err)

    def test_csv_for_a_spreadsheet(self):
        """Fields a spreadsheet would take for a formula are text."""
        with tempfile.TemporaryDirectory() as d:
            s = store.Store(os.path.join(d, "s.sqlite3"))
            for i, evil in enumerate(['=HYPERLINK("http://x","y")', "@SUM(A1:A9)", "+1+1", "-2+3", "\tx", "\r=1"]):
                s.add(RunRecord(serial=f"{evil}{i}", model=evil, station="line-1", fingerprint=f"f{i}",
                                verdict="PASS", reason=evil, stored=f"2026-12-21T08:00:0{i}+00:00"))
            rows = list(csv.reader(io.StringIO(show.render("latest", show.latest(s), "csv"))))
            s.close()
        header = rows[0]
        for row in rows[1:]:
            for column in ("serial", "model", "reason"):
                value = row[header.index(column)]
                self.assertTrue(value.startswith("'"), (column, value))
            self.assertEqual(row[header.index("runs")], "1", "numbers stay numbers")

    def test_a_log_appended_for_months(self):
        """A phone whose log holds thousands of earlier runs: the report
        reads only this station's part, its JSON holds this run, and no copy
        of the log is left on the phone."""
        earlier = fixture("weak_bit.log", "OLD1") * 2000
        self.lab.add("OLD1", fixture("clean.log", "OLD1"), seconds=0.3, before=earlier)
        status, out, err = self.run_station("--cycles", "3:1", "--serial", "OLD1")
        self.assertEqual(status, 0, out + err)
        folder = os.path.join(self.session(), "phones", "OLD1")
        with open(os.path.join(folder, "report.json")) as f:
            data = json.load(f)
        self.assertEqual(len(data["logs"][0]["runs"]), 1)
        self.assertEqual(os.path.getsize(os.path.join(folder, "ramcheck.log")), len(earlier) + len(
            fixture("clean.log", "OLD1")), "the whole log pulled")
        phone = os.path.join(self.lab.folder("OLD1"), "root", "data", "local", "tmp")
        self.assertEqual(os.listdir(phone), [], "the station's work files removed from the phone")
        status, out, err = station("import", "--db", self.db, "--serial", "OLD1", os.path.join(folder, "ramcheck.log"))
        self.assertIn("2001 runs, 2000 new", out, "the station's run was stored as the whole log reads it")

    def test_report_json_read_in_bounded_memory(self):
        runs = ",\n   ".join(json.dumps({"index": i, "first_line": i * 80 + 1, "last_line": i * 80 + 80,
                                         "verdict": "PASS", "reason": "x" * 2000}) for i in range(20000))
        path = self.write("r.json", f'{{"format": "ramcheck-report", "version": 2,\n "logs": [\n  {{"path": "x", '
                                    f'"runs": [\n   {runs}], "note": null}}], "phones": []}}\n'.encode())
        tracemalloc.start()
        data = report.read(path, keep=lambda r: r["first_line"] > 80 * 19990, limit=report.MAX_RUNS)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        self.assertEqual([r["index"] for r in data["logs"][0]["runs"]], list(range(19990, 20000)))
        self.assertEqual(data["logs"][0]["runs_read"], 20000)
        self.assertLess(peak, 4 << 20, f"{os.path.getsize(path) >> 20} MB of JSON read in {peak >> 10} KB")


if __name__ == "__main__":
    unittest.main()
