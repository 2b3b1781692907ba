"""Progress while the phones run: one line per phone (phase, cycle, errors,
elapsed, and a timed run's time left). On a terminal the lines are redrawn in place about once a second;
otherwise (a pipe, a CI log) a line is printed whenever a phone's phase or
cycle changes. A phone's serial is shown printable (clean.py)."""
import sys
import threading
import time

from .clean import printable

# The phases in which a phone's tester may be running: a timed run's time
# left is shown then.
UNDER_TEST = ("running", "away", "stopping")


def elapsed(seconds):
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


class Progress:
    def __init__(self, serials, stream=None, tty=None, quiet=False, clock=time.monotonic):
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty() if tty is None else tty
        self.quiet = quiet
        self.clock = clock
        self.width = max([len(printable(s)) for s in serials] + [6])
        self.phones = {s: {"phase": "waiting", "cycle": None, "of": None, "errors": None, "t0": None} for s in serials}
        self.lock = threading.Lock()
        self.drawn = 0
        self.last = {}
        self.t0 = clock()

    def update(self, serial, **fields):
        with self.lock:
            p = self.phones.setdefault(serial, {"phase": "waiting", "cycle": None, "of": None, "errors": None,
                                                "t0": None})
            if p["t0"] is None and fields.get("phase") not in (None, "waiting"):
                p["t0"] = self.clock()
            p.update(fields)
            if not self.tty and not self.quiet:
                key = (p["phase"], p["cycle"], p["errors"])
                if self.last.get(serial) != key:
                    self.last[serial] = key
                    self.stream.write(f"[{elapsed(self.clock() - self.t0):>7}] {self.line(serial)}\n")
                    self.stream.flush()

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

    def redraw(self):
        if not self.tty or self.quiet:
            return
        with self.lock:
            out = "\x1b[F" * self.drawn if self.drawn else ""
            out += "".join(f"\x1b[2K{self.line(s)}\n" for s in self.phones)
            self.drawn = len(self.phones)
            self.stream.write(out)
            self.stream.flush()

    def run_redraws(self, stop, every=1.0):
        """Redraws until STOP (a threading.Event) is set, then once more."""
        while not stop.wait(every):
            self.redraw()
        self.redraw()
