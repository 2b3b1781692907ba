#!/usr/bin/python3
"""The store in PostgreSQL: a real server, started here on a temporary folder
and a loopback port, takes the same schema and, from the same logs, the
same rows as SQLite; the views answer alike, and a second import adds
nothing to either. Four stations making the schema of one fresh database
at once all store their runs; a store of the first schema is migrated
with its rows."""
import concurrent.futures
import dataclasses
import os
import subprocess
import sys
import tempfile
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import ingest, show, store  # noqa: E402
from support import STATION, Postgres, postgres_bin  # noqa: E402

FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")
TABLES = {"meta": "key", "phones": "serial", "runs": "id", "failures": "id", "address_lines": "run_id, line, source"}

# Only a missing server skips; without psycopg (python3-psycopg) the test fails.
SKIP = None if postgres_bin() else "no PostgreSQL server binary (/usr/lib/postgresql/*/bin/initdb): install postgresql"


def table_rows(url):
    s = store.Store(url)
    try:
        return {t: s.rows(f"SELECT * FROM {t} ORDER BY {key}") for t, key in TABLES.items()}
    finally:
        s.close()


def station(*args):
    done = subprocess.run([STATION, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


@unittest.skipIf(SKIP, SKIP)
class SameRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres().start()
        cls.url = cls.pg.create_db("ramcheck")
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
        cls.tmp.cleanup()

    def test_same_rows_in_both(self):
        sqlite = os.path.join(self.tmp.name, "results.sqlite3")
        logs = [os.path.join(FIXTURES, n)
                for n in ("clean.log", "weak_bit.log", "alias.log", "two_runs.log", "interrupted.log")]
        status, out, err = station("import", "--station", "line-1", "--db", sqlite, "--db", self.url, *logs)
        self.assertEqual(status, 0, err)
        self.assertIn("two_runs.log: 2 runs, 1 new", out)
        lite, pg = table_rows(sqlite), table_rows(self.url)
        self.assertEqual({t: len(r) for t, r in lite.items()}, {t: len(r) for t, r in pg.items()})
        self.assertGreater(len(pg["failures"]), 10)
        self.assertTrue(pg["address_lines"], "the aliased pages' address line")
        for t in TABLES:
            with self.subTest(t):
                self.assertEqual(lite[t], pg[t])
        stores = [store.Store(sqlite), store.Store(self.url)]
        for view in show.VIEWS:
            with self.subTest(view):
                kw = {"min_phones": 1} if view == "shared" else {}
                a, b = (show.render(view, show.QUERIES[view](st, **kw), "json") for st in stores)
                self.assertEqual(a, b)
        for st in stores:
            st.close()
        status, out, err = station("import", "--db", self.url, *logs)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.count(", 0 new"), len(logs), out)
        self.assertEqual(table_rows(self.url)["runs"], pg["runs"])

    def test_stations_making_the_schema_at_once(self):
        """Four stations importing four logs each into one fresh database,
        all at once: the schema is made once, under a lock, and no import is
        lost."""
        url = self.pg.create_db("fresh")
        logs = []
        for i in range(4):
            for j, name in enumerate(("clean.log", "weak_bit.log", "alias.log", "interrupted.log")):
                with open(os.path.join(FIXTURES, name), "rb") as f:
                    data = f.read().replace(b"VPHONE0001", f"LINE{i}PHONE{j}".encode())
                path = os.path.join(self.tmp.name, f"s{i}-{name}")
                with open(path, "wb") as f:
                    f.write(data)
                logs.append(path)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            done = list(pool.map(lambda i: station("import", "--station", f"line-{i}", "--db", url,
                                                   *logs[4 * i:4 * i + 4]), range(4)))
        for status, out, err in done:
            self.assertEqual(status, 0, out + err)
        self.assertEqual(len(table_rows(url)["runs"]), 16)

    def test_first_schema_migrated(self):
        """A store made by the first schema keeps its rows and its runs'
        identity: the same log imported again adds nothing."""
        from trust_test import V1_SCHEMA, log_hash, v1_rows
        import psycopg
        url = self.pg.create_db("old")
        weak = os.path.join(FIXTURES, "weak_bit.log")
        with psycopg.connect(url) as c:
            for statement in V1_SCHEMA.split(";"):
                if statement.strip():
                    c.execute(statement.replace("INTEGER PRIMARY KEY AUTOINCREMENT",
                                                "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"))
            for sql, params in v1_rows(log_hash(weak)):
                c.execute(sql.replace("?", "%s"), params)
        status, out, err = station("import", "--db", url, weak)
        self.assertEqual((status, out), (0, f"{weak}: 1 run, 0 new\n"), err)
        rows = table_rows(url)
        self.assertEqual([(r["serial"], r["verdict"], r["log_serial"]) for r in rows["runs"]],
                         [("VPHONE0001", "FAIL", None)])
        self.assertEqual(len(rows["failures"]), 1)
        self.assertEqual(rows["meta"], [{"key": "schema_version", "value": str(store.SCHEMA_VERSION)}])

    def test_unreachable_server(self):
        status, _, err = station("import", "--db", f"postgresql://station@127.0.0.1:{self.pg.port + 1}/x",
                                 os.path.join(FIXTURES, "clean.log"))
        self.assertEqual(status, 2)
        self.assertIn("cannot open the store postgresql://station@127.0.0.1", err)

    def test_server_gone_between_runs(self):
        """The shared server goes away during a station run: the next run's
        store says so as its own error (the station then goes on with its
        other stores and files), not as the driver's exception."""
        pg = Postgres().start()
        try:
            st = store.Store(pg.create_db("gone"))
            (first, *_), _ = ingest.records(os.path.join(FIXTURES, "two_runs.log"), "line-1")
            self.assertTrue(st.add(first))
        finally:
            pg.stop()
        with self.assertRaises(store.StoreError):
            st.add(dataclasses.replace(first, fingerprint="another run"))
        st.close()


if __name__ == "__main__":
    unittest.main()
