"""Plain-text tables, for the final table of a run and for `show`: every
cell shown printable (clean.py), whatever a phone sent."""
from ramlog.lines import minutes

from .clean import printable
from .progress import elapsed

ORDER = {"FAIL": 0, "INCOMPLETE": 1, "PASS": 2}


def table(columns, rows):
    """COLUMNS [(key, title)] of ROWS [dict] as aligned text; the last
    column is left unpadded (it holds the long reasons)."""
    cells = [[title for _, title in columns]] + [["" if r.get(k) is None else printable(r[k]) for k, _ in columns]
                                                 for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(columns))]
    lines = []
    for row in cells:
        padded = [c.ljust(w) for c, w in zip(row[:-1], widths)] + [row[-1]]
        lines.append("  ".join(padded).rstrip())
    return "\n".join(lines) + "\n"


def of(done, asked, unit=""):
    if done is None and asked is None:
        return None
    text = "?" if done is None else str(done)
    return text + (f" of {asked}" if asked else "") + unit


def cycles(r):
    """A phone's cycles: "2 of 20", or a timed run's "14 in 30:05 of 30:00"."""
    if not getattr(r, "budget_s", None):
        return of(r.done, r.requested)
    ran = f" in {minutes(r.time_run_s)}" if r.time_run_s is not None else ""
    return f"{'?' if r.done is None else r.done}{ran} of {minutes(r.budget_s)}"


def final_rows(results):
    """The station run's table, FAIL first, then INCOMPLETE, then PASS."""
    rows = []
    for r in sorted(results, key=lambda r: (ORDER[r.verdict], r.serial)):
        why = r.reason
        if r.verdict == "FAIL" and r.analysis:
            why = f"{r.analysis} ({r.reason})"
        rows.append({"verdict": r.verdict, "serial": r.serial, "model": r.model,
                     "cycles": cycles(r), "memory": of(r.tested_mb, r.total_mb, " MB"),
                     "duration": elapsed(r.duration_s) if r.duration_s is not None else None,
                     "peak": f"{r.peak_temp} C" if r.peak_temp is not None else None, "why": why})
    return rows


FINAL_COLUMNS = [("verdict", "verdict"), ("serial", "serial"), ("model", "model"), ("cycles", "cycles"),
                 ("memory", "memory"), ("duration", "time"), ("peak", "peak"), ("why", "reason")]
