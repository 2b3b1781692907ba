"""Generated stores for `ramcheck-station show` at a line's scale: PHONES
phones, a third of them tested twice (a retest), every tenth one's latest
run a FAIL with a weak bit at one of a few hundred addresses (so the shared
view has work), every hundredth with an address line. Rows go in by bulk
(SQLite: one transaction; PostgreSQL: COPY) into a store the station made,
so the schema is the station's own. Each view is then timed as the whole
command, `ramcheck-station show VIEW --db URL --format csv`, and its rows
counted. Run by bench/station_scale_bench.py."""
import hashlib
import os
import subprocess
import time

from stationlib import record, store

import support

VIEWS = ("latest", "failed", "days", "shared", "runs")
DAY = 86400


def runs_of(phones):
    """(runs, failures, address lines) rows for PHONES phones: runs as
    dicts of the runs table's columns, their ids from 1 in order."""
    runs, failures, lines = [], [], []
    t0 = time.mktime((2026, 11, 1, 6, 0, 0, 0, 0, 0))
    for i in range(phones):
        serial = f"LINE{i:06d}"
        tries = 2 if i % 3 == 0 else 1
        for k in range(tries):
            at = t0 + (i * 30 * DAY) // phones + k * 3600
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at))
            fail = i % 10 == 9 and k == tries - 1
            run_id = len(runs) + 1
            runs.append({
                "id": run_id, "serial": serial, "station": f"line{i % 4}", "session": stamp[:10],
                "fingerprint": hashlib.sha256(f"{serial}\n{k}".encode()).hexdigest(),
                "log_path": f"/var/station/{stamp[:10]}/phones/{serial}/ramcheck.log", "first_line": 1,
                "last_line": 900, "started": stamp, "ended": stamp, "duration_s": 1800.0 + i % 600,
                "requested_cycles": 3, "done_cycles": 3, "tested_mb": 5800, "total_mb": 7800,
                "verdict": "FAIL" if fail else "PASS",
                "reason": "one weak bit: bit 3 of one word" if fail else "3 cycle lines with errcnt 0",
                "analysis": "one weak bit" if fail else None, "exit_status": 1 if fail else 0, "peak_temp_c": 41,
                "tester_build": "bench", "failure_rows_dropped": 0, "stored": stamp, "log_serial": serial})
            if fail:
                phys = f"0x{0x140000000 + (i % 300) * 0x1000:x}"
                failures.append((run_id, "walking ones", "bit", phys, "0x1234", 3, 6))
                failures.append((run_id, "checkerboard", "bit", phys, "0x1234", 3, 3))
                if i % 100 == 99:
                    lines.append((run_id, 12, "aliased pages"))
    return runs, failures, lines


def fill(url, phones):
    """Makes the store at URL (the station's schema) and bulk-loads it."""
    store.Store(url).close()
    runs, failures, lines = runs_of(phones)
    columns = ("id",) + record.RUN_COLUMNS
    run_rows = [tuple(r.get(c) for c in columns) for r in runs]
    first = {}
    for r in runs:
        first.setdefault(r["serial"], r["stored"])
    phone_rows = [(r["serial"], "Line Phone 8", 8192, first[r["serial"]], r["stored"]) for r in runs
                  if r is runs[-1] or runs[r["id"]]["serial"] != r["serial"]]  # a phone's last run
    tables = [("phones", ("serial", "model", "ram_mb", "first_seen", "last_seen"), phone_rows),
              ("runs", columns, run_rows),
              ("failures", ("run_id",) + store.FAILURE_COLUMNS, failures),
              ("address_lines", ("run_id", "line", "source"), lines)]
    if store.is_postgresql(url):
        import psycopg
        with psycopg.connect(url) as db:
            for name, cols, rows in tables:
                with db.cursor().copy(f"COPY {name} ({', '.join(cols)}) FROM STDIN") as copy:
                    for row in rows:
                        copy.write_row(row)
            db.execute(f"SELECT setval(pg_get_serial_sequence('runs', 'id'), {len(runs)})")
            db.execute("ANALYZE")
    else:
        import sqlite3
        db = sqlite3.connect(url)
        with db:
            for name, cols, rows in tables:
                db.executemany(f"INSERT INTO {name} ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})", rows)
        db.execute("ANALYZE")
        db.close()
    return len(runs), len(failures)


def time_views(label, url, phones):
    t = time.time()
    runs, failures = fill(url, phones)
    print(f"  {label}: {phones:,} phones, {runs:,} runs, {failures:,} failure rows (made in {time.time() - t:.0f} s)",
          flush=True)
    for view in VIEWS:
        t = time.time()
        done = subprocess.run([support.STATION, "show", view, "--db", url, "--format", "csv"], capture_output=True)
        took = time.time() - t
        rows = done.stdout.count(b"\n") - 1
        error = done.stderr.decode(errors="replace").strip().split("\n")[-1] if done.returncode else ""
        print(f"    show {view:<7} {took:6.1f} s  exit status {done.returncode}  {rows:,} rows {error}", flush=True)


def main(sqlite_phones, postgresql_phones, out):
    os.makedirs(out, exist_ok=True)
    if sqlite_phones:
        path = os.path.join(out, "store.sqlite3")
        if os.path.exists(path):
            os.remove(path)
        time_views("SQLite", path, sqlite_phones)
    if postgresql_phones:
        if not support.postgres_bin():
            print("  PostgreSQL: no server installed (postgresql), skipped")
            return
        pg = support.Postgres().start()
        try:
            time_views("PostgreSQL", pg.create_db("bench"), postgresql_phones)
        finally:
            pg.stop()
