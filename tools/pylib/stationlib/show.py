"""`ramcheck-station show`: the usual questions, answered from the store.

  latest   the latest verdict per phone (FAIL first, then phones that
           failed before), with its runs, how many failed, the analysis and
           the failing addresses, and flags for a log serial that is not
           the phone's or that other phones' logs state too
  failed   the same for the phones whose history holds a FAIL
  days     per day: runs, PASS, FAIL, INCOMPLETE, the failure reports and the
           failing phones
  shared   data bits, address lines and physical addresses that the failures
           of two or more phones have in common (a bad batch, a bad board
           design)
  runs     every run, newest first, with its log, exit status and duration

The same rows as a table, CSV or JSON (numbers as numbers); --limit N the
first N rows. A phone's runs are in the order the station received them
(in UTC: a station's run when it was judged, an imported log's runs in the
log's order when it was imported); `started` is the phone's clock for
imported logs, shown as it is.

Each view is one query (window functions and aggregates in the store, no
list of ids sent back to it), so a store of hundreds of thousands of
phones answers in seconds."""
import csv
import io
import json

from . import columns, identity, text
from .clean import printable, spreadsheet_cell

VIEWS = ("latest", "failed", "days", "shared", "runs")
FORMAT_VERSION = 1
# A run whose failures show more bits than this points at no data line.
MAX_DATA_BITS = 4
TOP_ADDRESSES = 4   # a phone's failing addresses shown, most reported first
NAMED_HOLDERS = 5   # phones named per shared log serial (the rest counted)
FAILS = "SUM(CASE WHEN {v} = '{w}' THEN 1 ELSE 0 END)"


def where(since, serial, alias="r"):
    clauses, params = [], []
    if since:
        clauses.append(f"COALESCE({alias}.started, '') >= ?")
        params.append(since)
    if serial:
        clauses.append(f"{alias}.serial = ?")
        params.append(serial)
    return (" AND ".join(clauses) or "1 = 1"), params


def limited(sql, params, limit):
    return (sql + " LIMIT ?", params + [limit]) if limit is not None else (sql, params)


def json_agg(store, *exprs, distinct=False):
    """The store's aggregate of EXPRS as a JSON array (of arrays, for several)."""
    d = "DISTINCT " if distinct else ""
    if store.kind == "postgresql":
        return f"json_agg({d}{exprs[0] if len(exprs) == 1 else 'json_build_array(' + ', '.join(exprs) + ')'})"
    return f"json_group_array({d}{exprs[0] if len(exprs) == 1 else 'json_array(' + ', '.join(exprs) + ')'})"


def decoded(value):
    """A JSON aggregate as the driver gives it (SQLite: text; psycopg: parsed)."""
    if value is None:
        return []
    return json.loads(value) if isinstance(value, (str, bytes)) else value


LATEST_RUN = ("id", "serial", "log_serial", "verdict", "started", "stored", "station", "done_cycles",
              "requested_cycles", "budget_s", "time_run_s", "tested_mb", "total_mb", "duration_s", "exit_status",
              "peak_temp_c", "log_path", "reason", "analysis")


def latest(store, since=None, serial=None, limit=None, only_failed=False):
    cond, params = where(since, serial)
    picked = ", ".join(f"r.{c}" for c in LATEST_RUN)
    sql = f"""
WITH ranked AS (
  SELECT {picked},
         ROW_NUMBER() OVER (PARTITION BY r.serial ORDER BY r.stored DESC, r.id DESC) AS n,
         COUNT(*) OVER (PARTITION BY r.serial) AS runs,
         {FAILS.format(v='r.verdict', w='FAIL')} OVER (PARTITION BY r.serial) AS failed
  FROM runs r WHERE {cond}),
latest AS (SELECT * FROM ranked WHERE n = 1{' AND failed > 0' if only_failed else ''}),
addr AS (SELECT f.run_id, f.phys, SUM(f.reports) AS reports FROM failures f JOIN latest l ON l.id = f.run_id
         WHERE f.phys IS NOT NULL GROUP BY f.run_id, f.phys),
top_addr AS (SELECT run_id, {json_agg(store, 'phys', 'reports')} AS addresses FROM (
               SELECT run_id, phys, reports, ROW_NUMBER() OVER (PARTITION BY run_id ORDER BY reports DESC, phys) AS k
               FROM addr) a WHERE k <= {TOP_ADDRESSES} GROUP BY run_id),
pl AS (SELECT DISTINCT serial, log_serial FROM runs WHERE log_serial IS NOT NULL),
holders AS (SELECT log_serial, serial, COUNT(*) OVER (PARTITION BY log_serial) AS phones,
                   ROW_NUMBER() OVER (PARTITION BY log_serial ORDER BY serial) AS k FROM pl),
mine AS (SELECT m.serial, {json_agg(store, 'h.log_serial', 'h.serial', 'h.phones')} AS holders FROM pl m
         JOIN holders h ON h.log_serial = m.log_serial AND (h.k <= {NAMED_HOLDERS + 1} OR h.serial = m.serial)
         JOIN latest l ON l.serial = m.serial
         GROUP BY m.serial)
SELECT l.*, p.model, a.addresses, m.holders FROM latest l
JOIN phones p ON p.serial = l.serial
LEFT JOIN top_addr a ON a.run_id = l.id
LEFT JOIN mine m ON m.serial = l.serial
ORDER BY CASE WHEN l.verdict = 'FAIL' THEN 0 WHEN l.verdict = 'INCOMPLETE' THEN 1 WHEN l.failed > 0 THEN 2 ELSE 3 END,
         l.serial"""
    out = []
    for r in store.rows(*limited(sql, params, limit)):
        found = sorted(decoded(r.pop("addresses")), key=lambda a: (-a[1], a[0]))
        held, log_serials, counts = {}, set(), {}
        for log_serial, holder, phones in decoded(r.pop("holders")):
            counts[log_serial] = phones
            held.setdefault(log_serial, set()).add(holder)
            if holder == r["serial"]:
                log_serials.add(log_serial)
        r.update(runs=int(r["runs"]), failed=int(r["failed"] or 0), received=r.pop("stored"),
                 addresses=" ".join(a[0] for a in found),
                 flags=identity.flags(r["serial"], log_serials, held, counts))
        out.append(r)
    return out


def failed(store, since=None, serial=None, limit=None):
    return latest(store, since, serial, limit, only_failed=True)


def days(store, since=None, serial=None, limit=None):
    cond, params = where(since, serial)
    counts = ", ".join(f'{FAILS.format(v="verdict", w=v)} AS "{v}"' for v in ("PASS", "FAIL", "INCOMPLETE"))
    sql = f"""
WITH r AS (SELECT r.id, r.serial, r.verdict, COALESCE(NULLIF(substr(r.started, 1, 10), ''), 'unknown') AS day
           FROM runs r WHERE {cond}),
per AS (SELECT day, COUNT(*) AS runs, {counts} FROM r GROUP BY day),
rep AS (SELECT r.day, SUM(f.reports) AS reports FROM failures f JOIN r ON r.id = f.run_id GROUP BY r.day),
failing AS (SELECT day, {json_agg(store, 'serial')} AS serials
            FROM (SELECT DISTINCT day, serial FROM r WHERE verdict = 'FAIL') x GROUP BY day)
SELECT per.*, COALESCE(rep.reports, 0) AS reports, failing.serials FROM per
LEFT JOIN rep ON rep.day = per.day LEFT JOIN failing ON failing.day = per.day
ORDER BY per.day DESC"""
    out = []
    for r in store.rows(*limited(sql, params, limit)):
        verdicts = {v: int(r[v] or 0) for v in ("PASS", "FAIL", "INCOMPLETE")}
        out.append({"day": r["day"], "runs": int(r["runs"]), **verdicts, "reports": int(r["reports"]),
                    "failing": " ".join(sorted(decoded(r["serials"])))})
    return out


def shared(store, since=None, serial=None, min_phones=2, limit=None):
    cond, params = where(since, serial)
    sql = f"""
WITH f AS (SELECT f.run_id, r.serial, f.bit, f.phys FROM failures f JOIN runs r ON r.id = f.run_id WHERE {cond}),
few AS (SELECT run_id FROM f WHERE bit IS NOT NULL GROUP BY run_id HAVING COUNT(DISTINCT bit) <= {MAX_DATA_BITS}),
g AS (
  SELECT 0 AS k, 'data bit' AS kind, CAST(f.bit AS TEXT) AS value, f.serial, f.run_id FROM f
    JOIN few ON few.run_id = f.run_id WHERE f.bit IS NOT NULL
  UNION ALL
  SELECT 1, 'address line', CAST(a.line AS TEXT), r.serial, a.run_id FROM address_lines a
    JOIN runs r ON r.id = a.run_id WHERE {cond}
  UNION ALL
  SELECT 2, 'address', f.phys, f.serial, f.run_id FROM f WHERE f.phys IS NOT NULL AND f.phys <> '')
SELECT k, kind, value, COUNT(DISTINCT serial) AS phones, COUNT(DISTINCT run_id) AS runs,
       {json_agg(store, 'serial', distinct=True)} AS serials
FROM g GROUP BY k, kind, value HAVING COUNT(DISTINCT serial) >= ?
ORDER BY COUNT(DISTINCT serial) DESC, k, value"""
    out = []
    for r in store.rows(*limited(sql, params + params + [min_phones], limit)):
        value = int(r["value"]) if r["k"] < 2 else r["value"]
        out.append({"kind": r["kind"], "value": value, "phones": int(r["phones"]), "runs": int(r["runs"]),
                    "serials": " ".join(sorted(decoded(r["serials"])))})
    # Numbers by number, not by text, within the same count and kind.
    return sorted(out, key=lambda x: (-x["phones"], ("data bit", "address line", "address").index(x["kind"]),
                                      (x["value"], "") if isinstance(x["value"], int) else (0, x["value"])))


def runs(store, since=None, serial=None, limit=None):
    cond, params = where(since, serial)
    rows = store.rows(*limited(
        "SELECT r.id, r.serial, r.log_serial, r.started, r.stored AS received, r.station, r.session, r.verdict, "
        "r.done_cycles, r.requested_cycles, r.budget_s, r.time_run_s, r.tested_mb, r.total_mb, r.duration_s, "
        "r.exit_status, r.peak_temp_c, "
        f"r.log_path, r.reason FROM runs r WHERE {cond} ORDER BY r.stored DESC, r.id DESC", params, limit))
    return rows


# The fields each view had, in their order: a CSV read by position reads as
# before; the columns added since follow them (columns.fields).
BEFORE = {
    "latest": ["verdict", "serial", "model", "started", "station", "cycles", "memory", "addresses", "reason",
               "analysis", "log_serial", "runs", "failed", "received", "flags"],
    "runs": ["started", "serial", "verdict", "station", "session", "cycles", "memory", "peak_temp_c", "reason",
             "log_serial", "received"],
}
FIELDS = {
    "latest": columns.fields(columns.LATEST, BEFORE["latest"]),
    "failed": columns.fields(columns.LATEST, BEFORE["latest"]),
    "days": ["day", "runs", "PASS", "FAIL", "INCOMPLETE", "reports", "failing"],
    "shared": ["kind", "value", "phones", "runs", "serials"],
    "runs": columns.fields(columns.RUNS, BEFORE["runs"]),
}
QUERIES = {"latest": latest, "failed": failed, "days": days, "shared": shared, "runs": runs}


def getter(key):
    """A field's value of a row: its column's datum, or the row's own."""
    c = columns.BY_KEY.get(key)
    return c.datum if c else (lambda row: row.get(key))


def render(view, rows, fmt):
    fields = FIELDS[view]
    got = [(c, getter(c)) for c in fields]  # looked up once: a view can have 300,000 rows
    if fmt == "json":
        return json.dumps({"format": "ramcheck-station", "version": FORMAT_VERSION, "view": view,
                           "rows": [{c: get(r) for c, get in got} for r in rows]}, indent=1) + "\n"
    if fmt == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(fields)
        for r in rows:
            w.writerow(["" if v is None else spreadsheet_cell(v) for v in (get(r) for _, get in got)])
        return buf.getvalue()
    if not rows:
        return {"shared": "no data bit, address line or address is common to the failures of several phones\n",
                "failed": "no phone has failed\n"}.get(view, "no runs in the store\n")
    if view in ("latest", "failed"):
        # One line per phone; its flags and analysis on lines of their own.
        lines = text.view_table(columns.LATEST, rows).rstrip("\n").split("\n")
        out = [lines[0]]
        for line, r in zip(lines[1:], rows):
            out.append(line)
            if r.get("flags"):
                out.append(f"    flags: {printable(r['flags'])}")
            if r.get("analysis"):
                out.append(f"    analysis: {printable(r['analysis'])}")
        return "\n".join(out) + "\n"
    if view == "runs":
        return text.view_table(columns.RUNS, rows)
    return text.table([(c, c) for c in fields], rows)
