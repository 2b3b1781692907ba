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
  runs     every run, newest first

The same rows as a table, CSV or JSON. A phone's runs are in the order
the station received them (in UTC: a station's run when it was judged, an
imported log's runs in the log's order when it was imported); `started` is
the phone's clock for imported logs, shown as it is."""
import csv
import io
import json

from . import identity, text
from .clean import spreadsheet_cell

VIEWS = ("latest", "failed", "days", "shared", "runs")
FORMAT_VERSION = 1
# A run whose failures show more bits than this points at no data line.
MAX_DATA_BITS = 4
# The newest received run first.
RECEIVED_DESC = "r2.stored DESC, r2.id DESC"


def where(since, serial, alias="r"):
    clauses, params = [], []
    if since:
        clauses.append(f"COALESCE({alias}.started, '') >= ?")
        params.append(since)
    if serial:
        clauses.append(f"{alias}.serial = ?")
        params.append(serial)
    return (" AND ".join(clauses) or "1 = 1"), params


def top_addresses(store, run_ids, n=4):
    """{run id: [phys...]}: each run's failing physical addresses, most reported first."""
    found = {}
    if not run_ids:
        return found
    marks = ", ".join("?" * len(run_ids))
    rows = store.rows(f"SELECT run_id, phys, SUM(reports) AS n FROM failures WHERE phys IS NOT NULL AND run_id IN "
                      f"({marks}) GROUP BY run_id, phys", tuple(run_ids))
    for row in sorted(rows, key=lambda x: (-x["n"], x["phys"])):
        found.setdefault(row["run_id"], [])
        if len(found[row["run_id"]]) < n:
            found[row["run_id"]].append(row["phys"])
    return found


def latest(store, since=None, serial=None):
    cond, params = where(since, serial, "r2")
    rows = store.rows(
        "SELECT r.id, r.serial, r.log_serial, p.model, r.verdict, r.started, r.stored, r.station, r.done_cycles, "
        "r.requested_cycles, r.tested_mb, r.total_mb, r.reason, r.analysis FROM runs r "
        "JOIN phones p ON p.serial = r.serial "
        f"WHERE r.id = (SELECT r2.id FROM runs r2 WHERE r2.serial = r.serial AND {cond} "
        f"ORDER BY {RECEIVED_DESC} LIMIT 1)", params)
    history = {h["serial"]: h for h in store.rows(
        "SELECT r2.serial, COUNT(*) AS runs, SUM(CASE WHEN r2.verdict = 'FAIL' THEN 1 ELSE 0 END) AS failed "
        f"FROM runs r2 WHERE {cond} GROUP BY r2.serial", params)}
    holders, log_serials = {}, {}
    for h in store.rows("SELECT DISTINCT serial, log_serial FROM runs WHERE log_serial IS NOT NULL"):
        holders.setdefault(h["log_serial"], set()).add(h["serial"])
        log_serials.setdefault(h["serial"], set()).add(h["log_serial"])
    found = top_addresses(store, [r["id"] for r in rows])
    out = []
    for r in rows:
        h = history.get(r["serial"], {"runs": 1, "failed": 0})
        runs_, failed = int(h["runs"]), int(h["failed"] or 0)
        out.append({"verdict": r["verdict"], "serial": r["serial"], "log_serial": r["log_serial"],
                    "model": r["model"], "runs": runs_, "failed": failed,
                    "started": r["started"], "received": r["stored"], "station": r["station"],
                    "cycles": text.of(r["done_cycles"], r["requested_cycles"]),
                    "memory": text.of(r["tested_mb"], r["total_mb"], " MB"),
                    "addresses": " ".join(found.get(r["id"], [])),
                    "flags": identity.flags(r["serial"], log_serials.get(r["serial"], ()), holders),
                    "reason": r["reason"], "analysis": r["analysis"]})
    return sorted(out, key=lambda r: (rank(r), r["serial"]))


def rank(row):
    """FAIL, INCOMPLETE, then the phones that pass now but failed before, then PASS."""
    if row["verdict"] == "PASS":
        return 2 if row["failed"] else 3
    return 0 if row["verdict"] == "FAIL" else 1


def history(row):
    """The verdict with the phone's history: "PASS, retest 2, failed before: 1"."""
    parts = [row["verdict"]]
    if row["runs"] > 1:
        parts.append(f"retest {row['runs'] - 1}")
    before = row["failed"] - (row["verdict"] == "FAIL")
    if before:
        parts.append(f"failed before: {before}")
    return ", ".join(parts)


def failed(store, since=None, serial=None):
    return [r for r in latest(store, since, serial) if r["failed"]]


def days(store, since=None, serial=None):
    cond, params = where(since, serial)
    per_day = {}
    for r in store.rows(f"SELECT substr(r.started, 1, 10) AS day, r.serial, r.verdict FROM runs r WHERE {cond}",
                        params):
        d = per_day.setdefault(r["day"] or "unknown", {"day": r["day"] or "unknown", "runs": 0, "PASS": 0,
                                                       "FAIL": 0, "INCOMPLETE": 0, "reports": 0, "failing": set()})
        d["runs"] += 1
        d[r["verdict"]] += 1
        if r["verdict"] == "FAIL":
            d["failing"].add(r["serial"])
    for r in store.rows("SELECT substr(r.started, 1, 10) AS day, SUM(f.reports) AS n FROM failures f "
                        f"JOIN runs r ON r.id = f.run_id WHERE {cond} GROUP BY substr(r.started, 1, 10)", params):
        if (r["day"] or "unknown") in per_day:
            per_day[r["day"] or "unknown"]["reports"] = int(r["n"])
    out = []
    for d in sorted(per_day.values(), key=lambda d: d["day"], reverse=True):
        d["failing"] = " ".join(sorted(d["failing"]))
        out.append(d)
    return out


def shared(store, since=None, serial=None, min_phones=2):
    cond, params = where(since, serial)
    groups = {}

    def add(kind, value, serial_, run):
        g = groups.setdefault((kind, value), {"phones": set(), "runs": set()})
        g["phones"].add(serial_)
        g["runs"].add(run)

    bits = {}
    for r in store.rows("SELECT f.run_id, r.serial, f.bit, f.phys FROM failures f JOIN runs r ON r.id = f.run_id "
                        f"WHERE {cond}", params):
        if r["bit"] is not None:
            bits.setdefault((r["run_id"], r["serial"]), set()).add(r["bit"])
        if r["phys"]:
            add("address", r["phys"], r["serial"], r["run_id"])
    for (run, serial_), found in bits.items():
        if len(found) <= MAX_DATA_BITS:
            for b in found:
                add("data bit", b, serial_, run)
    for r in store.rows("SELECT a.run_id, r.serial, a.line FROM address_lines a JOIN runs r ON r.id = a.run_id "
                        f"WHERE {cond}", params):
        add("address line", r["line"], r["serial"], r["run_id"])
    out = []
    for (kind, value), g in groups.items():
        if len(g["phones"]) >= min_phones:
            out.append({"kind": kind, "value": value, "phones": len(g["phones"]), "runs": len(g["runs"]),
                        "serials": " ".join(sorted(g["phones"]))})
    kinds = {"data bit": 0, "address line": 1, "address": 2}
    return sorted(out, key=lambda x: (-x["phones"], kinds[x["kind"]], str(x["value"])))


def runs(store, since=None, serial=None):
    cond, params = where(since, serial)
    rows = store.rows("SELECT r.id, r.serial, r.log_serial, r.started, r.stored, r.station, r.session, r.verdict, "
                      "r.done_cycles, r.requested_cycles, r.tested_mb, r.total_mb, r.peak_temp_c, r.reason FROM runs r "
                      f"WHERE {cond} ORDER BY r.stored DESC, r.id DESC", params)
    return [{"serial": r["serial"], "log_serial": r["log_serial"], "started": r["started"], "received": r["stored"],
             "station": r["station"], "session": r["session"],
             "verdict": r["verdict"], "cycles": text.of(r["done_cycles"], r["requested_cycles"]),
             "memory": text.of(r["tested_mb"], r["total_mb"], " MB"), "peak_temp_c": r["peak_temp_c"],
             "reason": r["reason"]} for r in rows]


# New columns go at the end: a CSV read by position reads as before.
LATEST = ["verdict", "serial", "model", "started", "station", "cycles", "memory", "addresses", "reason", "analysis",
          "log_serial", "runs", "failed", "received", "flags"]
COLUMNS = {
    "latest": LATEST,
    "failed": LATEST,
    "days": ["day", "runs", "PASS", "FAIL", "INCOMPLETE", "reports", "failing"],
    "shared": ["kind", "value", "phones", "runs", "serials"],
    "runs": ["started", "serial", "verdict", "station", "session", "cycles", "memory", "peak_temp_c", "reason",
             "log_serial", "received"],
}
# The latest view's table: the verdict with its history in one column, the
# counts and the log serial there, and the analysis on a line of its own.
LATEST_TABLE = [("history", "verdict"), ("serial", "serial"), ("model", "model"), ("started", "started"),
                ("station", "station"), ("cycles", "cycles"), ("memory", "memory"), ("addresses", "addresses"),
                ("reason", "reason")]
QUERIES = {"latest": latest, "failed": failed, "days": days, "shared": shared, "runs": runs}


def render(view, rows, fmt):
    columns = COLUMNS[view]
    if fmt == "json":
        return json.dumps({"format": "ramcheck-station", "version": FORMAT_VERSION, "view": view,
                           "rows": [{c: r.get(c) for c in columns} for r in rows]}, indent=1) + "\n"
    if fmt == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(columns)
        w.writerows([["" if r.get(c) is None else spreadsheet_cell(r.get(c)) for c in columns] for r in rows])
        return buf.getvalue()
    if not rows:
        return {"shared": "no data bit, address line or address is common to the failures of several phones\n",
                "failed": "no phone has failed\n"}.get(view, "no runs in the store\n")
    if view in ("latest", "failed"):
        # One line per phone; its flags and analysis on lines of their own.
        shown = [dict(r, history=history(r)) for r in rows]
        lines = text.table(LATEST_TABLE, shown).rstrip("\n").split("\n")
        out = [lines[0]]
        for line, r in zip(lines[1:], shown):
            out.append(line)
            if r.get("flags"):
                out.append(f"    flags: {text.printable(r['flags'])}")
            if r.get("analysis"):
                out.append(f"    analysis: {text.printable(r['analysis'])}")
        return "\n".join(out) + "\n"
    return text.table([(c, c) for c in columns], rows)
