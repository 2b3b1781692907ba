"""The station's pages of a session, static HTML (no server needed; the
station can serve them, serve.py):

- the overview (SESSION/index.html): every phone at a glance, a tile each
  with its serial and its verdict's colour (or its phase while it is under
  test), FAIL and INCOMPLETE first, filtered by verdict (the filter kept in
  the address, #FAIL), the counts above;
- a page per phone (SESSION/phones/NAME/index.html): its facts (the
  columns of columns.py that the page shows), its charts at a size that
  reads, and a link to every file the station kept for it (its log, the
  report's JSON, the tester's console, the station's notes).

A timed run's phone under test shows its time left (0:00 once spent: its
last cycle is running), and once done the cycles it managed in the time
its tester ran of the time asked (columns.cycles).

While the session is open both refresh themselves (served over HTTP, the
overview's tiles are replaced in place; from a file, the page is loaded
again), and stop once it is done. Every text from a phone or a log is
escaped, its control characters shown as escapes (clean.py); nothing from
a phone reaches a script."""
import html
import json
import os
import urllib.parse

from . import columns, files
from ramlog.lines import minutes

from .clean import printable
from .session import safe_name

ORDER = {"FAIL": 0, "INCOMPLETE": 1, "PASS": 3}  # a phone under test: 2
VERDICT_COLOURS = {"PASS": "#2e7d32", "FAIL": "#c62828", "INCOMPLETE": "#616161", "running": "#90a4ae"}
FILTERS = ("all", "FAIL", "INCOMPLETE", "running", "PASS")

STYLE = """
* { box-sizing: border-box; }
body { font-family: sans-serif; margin: 0; padding: 1em 1.5em; color: #222; max-width: 100%; }
h1 { font-size: 1.4em; margin: 0 0 0.3em 0; overflow-wrap: anywhere; }
a { color: #0d47a1; }
.summary { margin: 0.3em 0 0.8em 0; }
nav button { font-size: 1em; margin: 0 0.3em 0.8em 0; padding: 0.35em 0.8em; border: 1px solid #999;
  background: #f5f5f5; border-radius: 4px; cursor: pointer; }
nav button[aria-pressed="true"] { background: #263238; color: #fff; border-color: #263238; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(9.5em, 1fr)); gap: 0.35em; }
.tile { display: block; min-width: 0; padding: 0.3em 0.5em; border-radius: 4px; color: #fff; text-decoration: none;
  line-height: 1.25; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; font-size: 0.85em; }
.tile .serial { display: block; font-family: monospace; font-weight: bold; font-size: 1.15em; overflow: hidden;
  text-overflow: ellipsis; }
.tile .state { font-weight: bold; }
.PASS { background: #2e7d32; } .FAIL { background: #c62828; } .INCOMPLETE { background: #616161; }
.running { background: #90a4ae; color: #102027; }
.tile.flagged { outline: 3px solid #ffb300; outline-offset: -3px; }
body[data-filter="FAIL"] .tile:not(.FAIL), body[data-filter="INCOMPLETE"] .tile:not(.INCOMPLETE),
body[data-filter="PASS"] .tile:not(.PASS), body[data-filter="running"] .tile:not(.running) { display: none; }
.verdict { display: inline-block; padding: 0.15em 0.6em; border-radius: 5px; color: #fff; font-size: 1.6em;
  font-weight: bold; }
table.facts { border-collapse: collapse; margin: 0.8em 0; max-width: 100%; }
table.facts th, table.facts td { text-align: left; vertical-align: top; padding: 0.3em 0.8em 0.3em 0;
  border-bottom: 1px solid #ddd; overflow-wrap: anywhere; }
table.facts th { white-space: nowrap; color: #555; font-weight: normal; }
.charts img { display: block; max-width: 100%; height: auto; margin: 0.6em 0; border: 1px solid #ddd; }
ul.files { columns: 2; }
"""

# Live while the session is open: the overview's tiles replaced in place
# (served over HTTP), or the page loaded again (a file); the filter buttons.
SCRIPT = """
(function () {
  var body = document.body;
  function pressed() {
    var f = (location.hash || "#all").slice(1);
    body.dataset.filter = f;
    document.querySelectorAll("nav button").forEach(function (b) {
      b.setAttribute("aria-pressed", b.dataset.filter === f ? "true" : "false");
    });
  }
  document.addEventListener("click", function (e) {
    var b = e.target.closest("nav button");
    if (b) { history.replaceState(null, "", "#" + b.dataset.filter); pressed(); }
  });
  pressed();
  function refresh() {
    if (body.dataset.open !== "1") return;
    if (!/^https?:$/.test(location.protocol)) { location.reload(); return; }
    fetch(location.pathname, {cache: "no-store"}).then(function (r) { return r.text(); }).then(function (t) {
      var doc = new DOMParser().parseFromString(t, "text/html");
      ["#live"].forEach(function (id) {
        var now = doc.querySelector(id);
        if (now) document.querySelector(id).replaceWith(now);
      });
      body.dataset.open = doc.body.dataset.open;
      pressed();
    }).catch(function () {}).then(function () { setTimeout(refresh, body.dataset.refresh * 1000); });
  }
  setTimeout(refresh, body.dataset.refresh * 1000);
})();
"""


def e(text):
    return html.escape("" if text is None else printable(text), quote=True)


def href(path):
    """A link to a path of the station's own (relative, its names safe)."""
    return e(urllib.parse.quote(path))


def no_battery(r):
    """The report says the phone's latest run had no battery (B=0%,0.0C,0.000v)."""
    try:
        with open(r.report_json) as f:
            runs = json.load(f)["logs"][0]["runs"]
        return runs[-1]["battery_missing"] is True
    except (OSError, TypeError, ValueError, LookupError):
        return False


def note(r):
    """A tile's short line: the analysis of a FAIL, the reason of an INCOMPLETE, the cycles of a PASS."""
    if r.verdict == "FAIL":
        return r.analysis or r.reason
    if r.verdict == "INCOMPLETE":
        return r.reason
    if r.budget_s:
        return columns.cycles(columns.of_result(r))
    return f"{columns.of(r.done, r.requested)} cycles" if r.requested else r.reason


def pending_state(p):
    """A phone under test: its phase; a verdict not yet in the stores says so."""
    phase = p.get("phase") or "waiting"
    return f"{phase} (storing)" if phase in ORDER else phase


def pending_note(p):
    """A phone under test: its cycle and errors, a timed run's time left (P's `left`, seconds)."""
    left = f"left {minutes(round(p['left']))}" if p.get("left") is not None else None
    if p.get("cycle") is None:
        return ", ".join(x for x in (p.get("phase") or "waiting", left) if x)
    return f"cycle {p['cycle']}" + (f" of {p['of']}" if p.get("of") else "") + \
        (f", errors {p['errors']}" if p.get("errors") else "") + (f", {left}" if left else "")


def phone_href(serial):
    return href(f"phones/{safe_name(serial)}/index.html")


def tile(serial, kind, state, note_text, link, flags=None):
    """A phone's tile; one whose log serial is flagged (identity.py) is marked, the flags in its title."""
    full = f"{serial}: {state}; {note_text}" + (f"; {flags}" if flags else "")
    return (f'<a class="tile {kind}{" flagged" if flags else ""}" data-serial="{e(serial)}" data-verdict="{kind}" '
            f'href="{link}" title="{e(full)}"><span class="serial">{"&#9873; " if flags else ""}{e(serial)}</span>'
            f'<span class="state">{e(state)}</span> &middot; <span class="note">{e(note_text)}</span></a>')


def live_attributes(open_, refresh):
    return f'data-open="{1 if open_ else 0}" data-refresh="{refresh:g}"'


def head(title):
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>{e(title)}</title>\n'
            f'<style>{STYLE}</style>\n</head>\n')


def write(path, results, station, session, started, arg, pending=(), open_=False, refresh=5):
    """The overview at PATH (replaced whole) of the RESULTS so far;
    PENDING: [{serial, phase, cycle, of, errors}] of the phones still under
    test."""
    counts = {v: sum(r.verdict == v for r in results) for v in ORDER}
    counts["running"] = len(pending)
    tiles = [tile(r.serial, r.verdict, r.verdict, note(r), phone_href(r.serial), r.flags)
             for r in sorted(results, key=lambda r: (ORDER[r.verdict], r.serial)) if r.verdict != "PASS"]
    tiles += [tile(p["serial"], "running", pending_state(p), pending_note(p),
                   phone_href(p["serial"])) for p in sorted(pending, key=lambda p: p["serial"])]
    tiles += [tile(r.serial, "PASS", "PASS", note(r), phone_href(r.serial), r.flags)
              for r in sorted(results, key=lambda r: r.serial) if r.verdict == "PASS"]
    total = len(results) + len(pending)
    buttons = "".join(f'<button type="button" data-filter="{f}">{f} ({total if f == "all" else counts[f]})</button>'
                      for f in FILTERS)
    title = f"ramcheck station {station}: {session}"
    state = "under test" if open_ else "done"
    page = head(title) + f"""<body {live_attributes(open_, refresh)}>
<h1>{e(title)}</h1>
<div id="live">
<p class="summary" id="summary">{total} phones: {counts['FAIL']} FAIL, {counts['INCOMPLETE']} INCOMPLETE,
{counts['PASS']} PASS{f", {len(pending)} under test" if pending else ""}. Argument {e(arg)}, started {e(started)};
{state}.</p>
<nav id="filters">{buttons}</nav>
<div class="grid" id="grid">
{chr(10).join(tiles)}
</div>
</div>
<script>{SCRIPT}</script>
</body>
</html>
"""
    files.write_atomic(path, page, sync=False)


def kept_files(folder):
    """[(name, relative path)] of the regular files the station kept in a
    phone's FOLDER (and its charts), its own page aside."""
    found = []
    for sub in ("", "charts"):
        try:
            entries = sorted(os.scandir(os.path.join(folder, sub)), key=lambda x: x.name)
        except OSError:
            continue
        for entry in entries:
            if entry.name.startswith(".") or (not sub and entry.name == "index.html"):
                continue
            if entry.is_file(follow_symlinks=False):
                found.append(os.path.join(sub, entry.name) if sub else entry.name)
    return found


def write_phone(folder, serial, result=None, progress=None, session_title="", open_=False, refresh=5):
    """The phone's page in its FOLDER: RESULT (a PhoneResult once judged),
    else PROGRESS ({phase, cycle, of, errors}) while under test."""
    if result is not None:
        row = columns.of_result(result)
        kind = state = result.verdict
        battery = result.peak_temp is not None and no_battery(result)
        rows = [(c.title, f"{c.cell(row)}, no battery" if battery and c.key == "peak" else c.cell(row))
                for c in columns.shown(columns.PAGE)]
        charts = [os.path.relpath(c, folder) if os.path.isabs(c) else c for c in result.charts]
    else:
        p = progress or {}
        kind, state = "running", pending_state(p)
        rows = [("serial", serial), ("phase", state), ("progress", pending_note(p))]
        charts = []
    facts = "".join(f"<tr><th>{e(t)}</th><td>{e(v)}</td></tr>" for t, v in rows if v not in (None, ""))
    links = "".join(f'<li><a href="{href(rel)}">{e(rel)}</a></li>' for rel in kept_files(folder))
    images = "".join(f'<a href="{href(c)}"><img src="{href(c)}" alt="{e(os.path.basename(c))}"></a>' for c in charts)
    title = f"{serial}: {state}"
    page = head(f"{title} ({session_title})") + f"""<body {live_attributes(open_, refresh)}>
<p><a href="../../index.html">all phones</a> of {e(session_title)}</p>
<div id="live">
<h1><span class="verdict {kind}">{e(state)}</span> {e(serial)}</h1>
<table class="facts">{facts}</table>
<h2>Files</h2>
<ul class="files">{links or "<li>none yet</li>"}</ul>
{f'<h2>Charts</h2><div class="charts">{images}</div>' if images else ""}
</div>
<script>{SCRIPT}</script>
</body>
</html>
"""
    os.makedirs(folder, exist_ok=True)
    files.write_atomic(os.path.join(folder, "index.html"), page, sync=False)
