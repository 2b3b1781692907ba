"""Progress while the phones run, for hundreds of phones at once.

On a terminal: a header with the counts (running, PASS, FAIL, INCOMPLETE,
waiting, stalled), then the phones that need attention (FAIL, INCOMPLETE,
stalled, errors while running), then the others, each with its cycle,
errors, elapsed time and a timed run's time left, within the terminal's
height and width (the rest summarised on the last line), redrawn in place
about once a second. The terminal's cursor codes come from its terminfo
entry (curses, from the standard library, used for that alone): a terminal
without them (TERM=dumb) gets what a pipe gets.

Piped or in a log file: one line per phone event (started, away from adb
and back, its verdict), and a count line every COUNT_EVERY seconds; never
a redraw. A phone's
serial is shown printable (clean.py)."""
import os
import sys
import threading
import time
import unicodedata

from .clean import printable

VERDICTS = ("FAIL", "INCOMPLETE", "PASS")
STALL_SECONDS = 600   # a phone with nothing new (phase, cycle, errors) for so long is stalled
COUNT_EVERY = 30      # seconds between count lines when piped
# The phases in which a phone's tester may be running: a timed run's time
# left is shown then.
UNDER_TEST = ("running", "away", "stopping")


def elapsed(seconds):
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def cut(text, width):
    """TEXT cut to WIDTH terminal columns (a wide character takes two)."""
    if text.isascii():
        return text[:width]
    used = 0
    for i, c in enumerate(text):
        used += 2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1
        if used > width:
            return text[:i]
    return text


def cursor_codes(stream):
    """(up one line, erase the line, erase to the screen's end) of the
    terminal STREAM is, or None when it is no terminal that has them."""
    try:
        if not stream.isatty():
            return None
        import curses
        curses.setupterm(fd=stream.fileno())
        codes = [curses.tigetstr(name) for name in ("cuu1", "el", "ed")]
    except Exception:  # no terminfo entry, no curses, a stream without a descriptor
        return None
    return tuple(c.decode("latin-1") for c in codes) if all(codes) else None


def count_line(counts, total):
    """'300 phones: 12 running, 3 FAIL, ...': the counts that are not 0."""
    order = ("running", "FAIL", "INCOMPLETE", "PASS", "waiting", "stalled")
    parts = [f"{counts[k]} {k}" for k in order if counts.get(k)]
    return f"{total} phone{'s' if total != 1 else ''}: " + (", ".join(parts) or "none yet")


class Progress:
    def __init__(self, serials, stream=None, tty=None, quiet=False, clock=time.monotonic, size=None,
                 stall=STALL_SECONDS, count_every=COUNT_EVERY):
        self.stream = stream or sys.stdout
        self.codes = cursor_codes(self.stream) if tty is None else ("\x1b[A", "\x1b[K", "\x1b[J") if tty else None
        self.tty = self.codes is not None
        self.quiet = quiet
        self.clock = clock
        self.size = size  # (columns, lines), else the terminal's own at each redraw
        self.stall, self.count_every = stall, count_every
        self.width = max([len(printable(s)) for s in serials] + [6])
        self.phones = {s: self._new() for s in serials}
        self.lock = threading.Lock()
        self.drawn = 0
        self.t0 = clock()
        self.counted = self.t0
        self.on_change = None  # called with a phone's serial whenever its phase, cycle or errors change

    def _new(self):
        return {"phase": "waiting", "cycle": None, "of": None, "errors": None, "t0": None, "news": self.clock()}

    def update(self, serial, **fields):
        with self.lock:
            p = self.phones.setdefault(serial, self._new())
            before = p["phase"]
            if p["t0"] is None and fields.get("phase") not in (None, "waiting"):
                p["t0"] = self.clock()
            news = any(p.get(k) != v for k, v in fields.items())
            if news:
                p["news"] = self.clock()
            p.update(fields)
            started = before == "waiting" and p["phase"] != "waiting"
            judged = p["phase"] in VERDICTS and before not in VERDICTS
            dropped = (p["phase"] == "away") != (before == "away")  # out of adb, or back
            if (started or judged or dropped) and not self.tty and not self.quiet:
                self.stream.write(f"[{elapsed(self.clock() - self.t0):>7}] {self.line(serial)}\n")
                self.stream.flush()
        if news and self.on_change:
            self.on_change(serial)

    def state(self, serial):
        """A copy of the phone's progress: phase, cycle, of, errors."""
        with self.lock:
            return dict(self.phones.get(serial) or self._new())

    def line(self, serial):
        p = self.phones[serial]
        text = f"{printable(serial):<{self.width}}  {p['phase']:<10}"
        if p["cycle"] is not None:
            text += f"  cycle {p['cycle']}" + (f" of {p['of']}" if p["of"] else "")
            text += f"  errors {p['errors']}" if p["errors"] is not None else ""
        if p["t0"] is not None:
            text += f"  {elapsed((p.get('t1') or self.clock()) - p['t0'])}"
        left = self.left(serial)
        if left is not None:
            text += f"  left {elapsed(left)}"
        return text

    def left(self, serial):
        """A timed run's time left in seconds while its tester runs (0 once
        spent: its last cycle is running), else None."""
        p = self.phones.get(serial) or {}
        if p.get("ends") is None or p.get("phase") not in UNDER_TEST:
            return None
        return max(0.0, p["ends"] - self.clock())

    def finish(self, serial):
        with self.lock:
            self.phones[serial]["t1"] = self.clock()

    def stalled(self, p):
        if p["phase"] in VERDICTS or p["phase"] == "waiting":
            return False
        return p["phase"] == "away" or self.clock() - p["news"] > self.stall

    def counts(self):
        found = {}
        for p in self.phones.values():
            kind = p["phase"] if p["phase"] in VERDICTS or p["phase"] == "waiting" else "running"
            found[kind] = found.get(kind, 0) + 1
            if self.stalled(p):
                found["stalled"] = found.get("stalled", 0) + 1
        return found

    def rank(self, serial):
        """Attention first: FAIL, INCOMPLETE, stalled, errors while running;
        then the phones under test, waiting, and PASS last."""
        p = self.phones[serial]
        if p["phase"] in ("FAIL", "INCOMPLETE"):
            return 0 if p["phase"] == "FAIL" else 1
        if self.stalled(p):
            return 2
        if p["errors"]:
            return 3
        return {"PASS": 6, "waiting": 5}.get(p["phase"], 4)

    def screen(self, columns, rows):
        """The lines of one redraw: at most ROWS - 1 (the cursor's line
        stays free, so the terminal never scrolls), each cut to COLUMNS - 1."""
        room = max(1, rows - 1)
        head = f"[{elapsed(self.clock() - self.t0):>7}] {count_line(self.counts(), len(self.phones))}"
        order = sorted(self.phones, key=lambda s: (self.rank(s), s))
        shown = order if len(order) <= room - 1 else order[:max(0, room - 2)]
        lines = [head] + [("  stalled  " if self.stalled(self.phones[s]) else "  ") + self.line(s) for s in shown]
        rest = order[len(shown):]
        if rest:
            kinds = {}
            for s in rest:
                p = self.phones[s]["phase"]
                kind = p if p in VERDICTS or p == "waiting" else "running"
                kinds[kind] = kinds.get(kind, 0) + 1
            lines.append(f"  ... and {len(rest)} more: " + ", ".join(f"{n} {k}" for k, n in kinds.items()))
        return [cut(line, max(1, columns - 1)) for line in lines[:room]]

    def redraw(self):
        if not self.tty or self.quiet:
            return
        up, erase, erase_below = self.codes
        if self.size:
            columns, rows = self.size
        else:
            try:
                columns, rows = os.get_terminal_size(self.stream.fileno())
            except (OSError, ValueError, AttributeError):
                columns, rows = 80, 24
        with self.lock:
            lines = self.screen(columns, rows)
            out = "\r" + up * self.drawn + "".join(f"{erase}{line}\n" for line in lines) + erase_below
            self.drawn = len(lines)
            self.stream.write(out)
            self.stream.flush()

    def tick(self):
        """A count line when piped, every COUNT_EVERY seconds."""
        if self.tty or self.quiet:
            return
        with self.lock:
            now = self.clock()
            if now - self.counted < self.count_every:
                return
            self.counted = now
            self.stream.write(f"[{elapsed(now - self.t0):>7}] == {count_line(self.counts(), len(self.phones))}\n")
            self.stream.flush()

    def run_redraws(self, stop, every=1.0):
        """Redraws (or counts) until STOP (a threading.Event) is set, then once more."""
        while not stop.wait(every):
            self.redraw()
            self.tick()
        self.redraw()
