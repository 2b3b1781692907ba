"""Plain-text tables, for the final table of a run and for `show`: every
cell shown printable (clean.py), whatever a phone sent."""
from . import columns
from .clean import printable

ORDER = {"FAIL": 0, "INCOMPLETE": 1, "PASS": 2}


def table(cols, rows):
    """COLS [(key, title)] of ROWS [dict] as aligned text; the last
    column is left unpadded (it holds the long reasons)."""
    cells = [[title for _, title in cols]] + [["" if r.get(k) is None else printable(r[k]) for k, _ in cols]
                                              for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(cols))]
    lines = []
    for row in cells:
        padded = [c.ljust(w) for c, w in zip(row[:-1], widths)] + [row[-1]]
        lines.append("  ".join(padded).rstrip())
    return "\n".join(lines) + "\n"


def view_table(view, rows):
    """ROWS (dicts of a run's facts) as the text table of VIEW, with the
    columns the list (columns.py) shows there."""
    cols = columns.shown(view)
    return table([(c.key, c.title) for c in cols], [{c.key: c.cell(r) for c in cols} for r in rows])


def counts(verdicts, total=None):
    """'300 phones: 3 FAIL, 2 INCOMPLETE, 295 PASS'."""
    verdicts = list(verdicts)
    total = len(verdicts) if total is None else total
    return f"{total} phone{'s' if total != 1 else ''}: " + ", ".join(
        f"{verdicts.count(v)} {v}" for v in ("FAIL", "INCOMPLETE", "PASS"))


def final_table(results):
    """The station run's table: PASS first, then INCOMPLETE, then FAIL, and
    the count line, so that on a terminal the FAIL phones and the counts
    are where the eye lands last."""
    ordered = sorted(results, key=lambda r: (-ORDER[r.verdict], r.serial))
    return view_table(columns.FINAL, [columns.of_result(r) for r in ordered]) + counts(r.verdict for r in results) \
        + "\n"
