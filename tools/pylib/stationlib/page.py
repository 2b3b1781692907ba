"""The static HTML page of a station run (no server needed): a big PASS,
FAIL or INCOMPLETE per phone with its serial, memory tested of total,
cycles done of asked, duration, peak temperature, the failure analysis
with the failing addresses, and the report's charts; FAIL rows first, and
every column sorts on a click of its header. A timed run's page has one
column more: each phone's time left while it is under test, and the time
its tester ran of the time asked once it is done. Every text from a phone or a
log is escaped, its control characters shown as escapes (clean.py)."""
import html
import json
import os

from . import files
from .clean import printable
from ramlog.lines import minutes

from .progress import elapsed
from .text import ORDER, cycles, of

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; }
table { border-collapse: collapse; width: 100%; }
th, td { border-bottom: 1px solid #ccc; padding: 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; cursor: pointer; user-select: none; white-space: nowrap; }
th[aria-sort="ascending"]::after { content: " \\25B2"; }
th[aria-sort="descending"]::after { content: " \\25BC"; }
td.verdict { font-size: 2em; font-weight: bold; color: #fff; text-align: center; width: 7em; }
td.PASS { background: #2e7d32; } td.FAIL { background: #c62828; } td.INCOMPLETE { background: #757575; }
td.pending { background: #90a4ae; font-size: 1.2em; }
.flags { color: #b71c1c; font-family: sans-serif; font-size: 0.8em; font-weight: normal; }
.log-serial { font-size: 0.8em; font-weight: normal; }
td.serial { font-family: monospace; font-size: 1.2em; font-weight: bold; }
td.analysis { min-width: 22em; }
.addresses { font-family: monospace; }
.charts img { max-width: 300px; height: auto; margin: 0.2em; border: 1px solid #ddd; }
"""

# Sorts the rows by the clicked column: numbers by value (data-sort), texts
# by text; a second click turns the order round.
SCRIPT = """
document.querySelectorAll("#phones th[data-type]").forEach(function (th) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0];
    var index = Array.prototype.indexOf.call(th.parentNode.children, th);
    var descending = th.getAttribute("aria-sort") === "ascending";
    table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", descending ? "descending" : "ascending");
    var number = th.dataset.type === "number";
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[index].dataset.sort, y = b.cells[index].dataset.sort;
      var order = number ? (parseFloat(x) || 0) - (parseFloat(y) || 0) : x.localeCompare(y);
      return descending ? -order : order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
"""

COLUMNS = [("verdict", "Verdict", "number"), ("serial", "Serial", "text"), ("model", "Model", "text"),
           ("memory", "Memory tested", "number"), ("cycles", "Cycles", "number"),
           ("duration", "Duration", "number"), ("temp", "Peak temperature", "number"),
           ("analysis", "Failure analysis", "text"), ("charts", "Charts", None)]
# A timed run's column, after the duration.
LEFT = ("left", "Time left", "number")


def columns(budget):
    if not budget:
        return COLUMNS
    at = [k for k, _, _ in COLUMNS].index("duration") + 1
    return COLUMNS[:at] + [LEFT] + COLUMNS[at:]


def e(text):
    return html.escape("" if text is None else printable(text), quote=True)


def cell(css, sort, body):
    return f'<td class="{css}" data-sort="{e(sort)}">{body}</td>'


def left_cell(left, done=None):
    """A phone's time left: under test, what is left of its time (0:00 once
    spent, its last cycle running); done, the time its tester ran of the
    time asked."""
    if done is not None:
        ran, asked = done
        text = f"done: {minutes(ran)} of {minutes(asked)}" if ran is not None else "done"
        return cell("left", 0, e(text))
    if left is None:
        return cell("left", "", "")
    return cell("left", round(left), e(minutes(round(left))))


def row(r, folder, budget=None):
    charts = "".join(f'<a href="{e(rel(c, folder))}"><img src="{e(rel(c, folder))}" alt="{e(os.path.basename(c))}">'
                     f'</a>' for c in r.charts)
    analysis = [f'<div class="reason">{e(r.reason)}</div>']
    if r.analysis:
        analysis.append(f'<div class="analysis">{e(r.analysis)}</div>')
    if r.addresses:
        analysis.append('<div class="addresses">failing physical addresses: '
                        + " ".join(e(a) for a in r.addresses[:16]) + "</div>")
    if r.log:
        analysis.append(f'<div class="log"><a href="{e(rel(r.log, folder))}">log</a></div>')
    serial = e(r.serial)
    if r.log_serial and r.log_serial != r.serial:
        serial += f'<div class="log-serial">log serial: {e(r.log_serial)}</div>'
    if r.flags:
        serial += f'<div class="flags">{e(r.flags)}</div>'
    return (f'<tr class="phone" data-serial="{e(r.serial)}">'
            + cell(f"verdict {r.verdict}", ORDER[r.verdict], e(r.verdict))
            + cell("serial", r.serial, serial)
            + cell("model", r.model or "", e(r.model))
            + cell("memory", r.tested_mb or 0, e(of(r.tested_mb, r.total_mb, " MB") or "?"))
            + cell("cycles", r.done or 0, e(cycles(r) or "?"))
            + cell("duration", r.duration_s or 0, e(elapsed(r.duration_s) if r.duration_s is not None else "?"))
            + (left_cell(None, (r.time_run_s, budget)) if budget else "")
            + cell("temp", r.peak_temp if r.peak_temp is not None else -999,
                   e((f"{r.peak_temp} °C" if r.peak_temp is not None else "?")
                     + (", no battery" if no_battery(r) else "")))
            + cell("analysis", r.analysis or r.reason, "".join(analysis))
            + f'<td class="charts">{charts}</td></tr>')


def no_battery(r):
    """The report says the phone's latest run had no battery (B=0%,0.0C,0.000v)."""
    try:
        with open(r.report_json) as f:
            runs = json.load(f)["logs"][0]["runs"]
        return runs[-1]["battery_missing"] is True
    except (OSError, TypeError, ValueError, LookupError):
        return False


def pending_row(serial, phase, left=None, budget=None):
    """A phone still under test: its phase where the verdict will be, and a
    timed run's time left."""
    return (f'<tr class="phone" data-serial="{e(serial)}">' + cell("verdict pending", 3, e(phase))
            + cell("serial", serial, e(serial))
            + "".join(left_cell(left) if k == "left" else cell(k, "", "") for k, _, _ in columns(budget)[2:-1])
            + '<td class="charts"></td></tr>')


def rel(path, folder):
    return os.path.relpath(path, folder) if os.path.isabs(path) else path


def write(path, results, station, session, started, arg, pending=(), budget=None):
    """The page at PATH (replaced whole) of the RESULTS so far; PENDING:
    [(serial, phase[, seconds left])] of the phones still under test;
    BUDGET: a timed run's time asked in seconds."""
    folder = os.path.dirname(os.path.abspath(path))
    counts = {v: sum(r.verdict == v for r in results) for v in ORDER}
    # The rows come sorted by verdict, FAIL first.
    head = "".join(f'<th data-key="{k}"' + (f' data-type="{t}"' if t else "")
                   + (' aria-sort="ascending"' if k == "verdict" else "") + f">{e(title)}</th>"
                   for k, title, t in columns(budget))
    rows = "\n".join([row(r, folder, budget) for r in sorted(results, key=lambda r: (ORDER[r.verdict], r.serial))]
                     + [pending_row(*p, budget=budget) for p in sorted(pending)])
    title = f"ramcheck station {station}: {session}"
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{e(title)}</title>
<style>{STYLE}</style>
</head>
<body>
<h1>{e(title)}</h1>
<p class="summary">{len(results) + len(pending)} phones: {counts['FAIL']} FAIL, {counts['INCOMPLETE']} INCOMPLETE,
{counts['PASS']} PASS{f", {len(pending)} under test" if pending else ""}. Argument {e(arg)}, started {e(started)}.</p>
<table id="phones">
<thead><tr>{head}</tr></thead>
<tbody>
{rows}
</tbody>
</table>
<script>{SCRIPT}</script>
</body>
</html>
"""
    files.write_atomic(path, page)
