"""The columns people see about a phone's run, in one list that the
console's final table (text.py), the page (page.py) and the store's views
(show.py) read: a new column is one row of COLUMNS.

A row is a dict of a run's facts under the store's names (done_cycles,
tested_mb, duration_s, ...): show.py's queries give them, of_result()
makes one of a station run's PhoneResult. Each column says where its value
is data (`data`: the views whose JSON and CSV carry it, a number as a
number) and where its text is shown (`shown`: "final" the run's table,
"page" a phone's page, "latest" show latest and failed, "runs" show runs)."""
import dataclasses

from ramlog.lines import minutes

from .progress import elapsed

FINAL, PAGE, LATEST, RUNS = "final", "page", "latest", "runs"


def of(done, asked, unit=""):
    if done is None and asked is None:
        return None
    text = "?" if done is None else str(done)
    return text + (f" of {asked}" if asked else "") + unit


def cycles(row):
    """A run's cycles: "2 of 20", or a timed run's "14 in 30:05 of 30:00"
    (the cycles done in the time its tester ran, of the time asked)."""
    if not row.get("budget_s"):
        return of(row.get("done_cycles"), row.get("requested_cycles"))
    ran = f" in {minutes(row['time_run_s'])}" if row.get("time_run_s") is not None else ""
    done = row.get("done_cycles")
    return f"{'?' if done is None else done}{ran} of {minutes(row['budget_s'])}"


def history(row):
    """The verdict with the phone's history: "PASS, retest 2, failed before: 1"."""
    parts = [row["verdict"]]
    if (row.get("runs") or 1) > 1:
        parts.append(f"retest {row['runs'] - 1}")
    before = (row.get("failed") or 0) - (row["verdict"] == "FAIL")
    if before:
        parts.append(f"failed before: {before}")
    return ", ".join(parts)


def why(row):
    """A failing phone's analysis first, its reason in brackets."""
    if row["verdict"] == "FAIL" and row.get("analysis"):
        return f"{row['analysis']} ({row['reason']})"
    return row.get("reason")


def _get(key):
    return lambda row: row.get(key)


@dataclasses.dataclass(frozen=True)
class Column:
    key: str
    title: str
    text: object = None           # row -> the cell's text (default: the value itself)
    data: tuple = ()              # views whose JSON and CSV carry the value
    shown: tuple = ()             # where the text is shown
    number: bool = False          # a number in JSON and CSV, and sorted as one

    def datum(self, row):
        """Its value in JSON and CSV: a derived text (cycles: "2 of 2") as
        text, anything else as the row has it."""
        return self.cell(row) if self.text else row.get(self.key)

    def cell(self, row):
        value = (self.text or _get(self.key))(row)
        return None if value is None else str(value)


def _temp(row):
    return None if row.get("peak_temp_c") is None else f"{row['peak_temp_c']} °C"


def _duration(row):
    return None if row.get("duration_s") is None else elapsed(row["duration_s"])


COLUMNS = [
    Column("verdict", "verdict", data=(LATEST, RUNS), shown=(FINAL, PAGE, RUNS)),
    Column("history", "verdict", text=history, shown=(LATEST,)),
    Column("serial", "serial", data=(LATEST, RUNS), shown=(FINAL, PAGE, LATEST, RUNS)),
    Column("log_serial", "log serial", data=(LATEST, RUNS), shown=(PAGE,)),
    Column("model", "model", data=(LATEST,), shown=(FINAL, PAGE, LATEST)),
    Column("started", "started", data=(LATEST, RUNS), shown=(PAGE, LATEST, RUNS)),
    Column("received", "received", data=(LATEST, RUNS)),
    Column("station", "station", data=(LATEST, RUNS), shown=(LATEST, RUNS)),
    Column("session", "session", data=(RUNS,), shown=(RUNS,)),
    Column("cycles", "cycles", text=cycles,
           data=(LATEST, RUNS), shown=(FINAL, PAGE, LATEST, RUNS)),
    Column("memory", "memory", text=lambda r: of(r.get("tested_mb"), r.get("total_mb"), " MB"),
           data=(LATEST, RUNS), shown=(FINAL, PAGE, LATEST, RUNS)),
    Column("duration", "time", text=_duration, shown=(FINAL, PAGE, RUNS)),
    Column("peak", "peak", text=_temp, shown=(FINAL, PAGE, RUNS)),
    Column("addresses", "addresses", data=(LATEST,), shown=(PAGE, LATEST)),
    Column("exit_status", "exit", data=(LATEST, RUNS), shown=(PAGE, RUNS), number=True),
    Column("why", "reason", text=why, shown=(FINAL,)),
    Column("reason", "reason", data=(LATEST, RUNS), shown=(PAGE, LATEST, RUNS)),
    Column("analysis", "analysis", data=(LATEST,), shown=(PAGE,)),
    Column("runs", "runs", data=(LATEST,), number=True),
    Column("failed", "failed", data=(LATEST,), number=True),
    Column("flags", "flags", data=(LATEST,), shown=(PAGE,)),
    Column("peak_temp_c", "peak temperature (°C)", data=(RUNS, LATEST), number=True),
    Column("done_cycles", "cycles done", data=(LATEST, RUNS), number=True),
    Column("requested_cycles", "cycles asked", data=(LATEST, RUNS), number=True),
    Column("tested_mb", "memory tested (MB)", data=(LATEST, RUNS), number=True),
    Column("total_mb", "memory (MB)", data=(LATEST, RUNS), number=True),
    Column("duration_s", "duration (s)", data=(LATEST, RUNS), number=True),
    Column("budget_s", "time asked (s)", data=(LATEST, RUNS), number=True),
    Column("time_run_s", "time run (s)", data=(LATEST, RUNS), number=True),
    Column("log_path", "log", data=(LATEST, RUNS), shown=(PAGE,)),
]
BY_KEY = {c.key: c for c in COLUMNS}


def shown(view):
    """The columns a text table (or the page) of VIEW shows, in order."""
    return [c for c in COLUMNS if view in c.shown]


def fields(view, before=()):
    """The JSON and CSV fields of VIEW: BEFORE (the fields it had, in their
    order: a CSV read by position reads as before), then every other
    column it carries, in the list's order."""
    return list(before) + [c.key for c in COLUMNS if view in c.data and c.key not in before]


def of_result(r):
    """The row of a station run's PhoneResult."""
    return {"verdict": r.verdict, "serial": r.serial, "log_serial": r.log_serial, "model": r.model,
            "started": r.started, "ended": r.ended, "done_cycles": r.done, "requested_cycles": r.requested,
            "budget_s": r.budget_s, "time_run_s": r.time_run_s,
            "tested_mb": r.tested_mb, "total_mb": r.total_mb, "duration_s": r.duration_s,
            "peak_temp_c": r.peak_temp, "exit_status": r.exit_status, "log_path": r.log, "reason": r.reason,
            "analysis": r.analysis, "addresses": " ".join(r.addresses[:16]) or None, "flags": r.flags}
