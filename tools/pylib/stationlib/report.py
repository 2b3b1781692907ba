"""The run report (tools/report/ramcheck-report), called as a program on a
pulled log, and its JSON (format version 2, docs/report.md) read
tolerantly: fields are looked up by name and anything missing is None, so
a later version with added fields reads the same; JSON of another format,
or of version 1 (whose verdicts passed crashed and cut-short runs), is
refused.

The JSON is read as a stream, one run at a time (a log appended for
months holds tens of thousands of runs): only the runs asked for are
kept, and the station keeps at most MAX_RUNS of them (the last ones), so
its memory stays bounded whatever the log's size."""
import collections
import json
import os
import subprocess

from .emu import PROJECT

REPORT = os.path.join(PROJECT, "tools", "report", "ramcheck-report")
VERDICTS = ("PASS", "FAIL", "INCOMPLETE")
FORMAT, VERSION = "ramcheck-report", 2
MAX_RUNS = 64            # runs of one log the station keeps: the last ones
MAX_VALUE = 64 << 20     # characters of one JSON value read at once (a run, the phones)
CHUNK = 1 << 16


def run(log, json_path, charts=None, timeout=900, keep=None, limit=None):
    """The report's JSON on LOG (written to JSON_PATH), or raises OSError
    with the report's own message. Exit statuses 0, 1 and 3 are verdicts.
    KEEP(run): which runs of the JSON to keep (default all), at most LIMIT."""
    argv = [REPORT, "-q", "--json", json_path] + (["--charts", charts] if charts else []) + [log]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise OSError(f"the report did not end within {timeout} s") from None
    if done.returncode not in (0, 1, 3):
        raise OSError(f"the report failed (exit status {done.returncode}): "
                      + (done.stderr.strip().split("\n")[-1] if done.stderr.strip() else "no message"))
    return read(json_path, keep, limit)


def check(data):
    version = data.get("version") if isinstance(data, dict) else None
    if not isinstance(data, dict) or data.get("format") != FORMAT or not isinstance(version, int) or version < VERSION:
        found = f"{data.get('format')!r} version {version!r}" if isinstance(data, dict) else "not an object"
        raise OSError(f"the report's JSON is {found}, not {FORMAT} version {VERSION} or later")


def read(json_path, keep=None, limit=None):
    """The report's JSON at JSON_PATH with its first log's runs narrowed
    to those KEEP takes (the last LIMIT of them), read one value at a
    time; raises OSError when it cannot be read or is not the report's."""
    try:
        with open(json_path, encoding="utf-8") as f:
            return _Reader(f).document(keep or (lambda r: True), limit)
    except (OSError, ValueError) as e:
        raise OSError(f"the report's JSON cannot be read: {e}") from None


class _Reader:
    """A JSON document read from a stream: the top object and the first
    log's runs element by element, any other value whole (bounded)."""

    def __init__(self, f):
        self.f, self.buf, self.i, self.eof = f, "", 0, False
        self.decoder = json.JSONDecoder()

    def _more(self):
        chunk = self.f.read(CHUNK)
        if not chunk:
            self.eof = True
        self.buf = self.buf[self.i:] + chunk
        self.i = 0

    def peek(self):
        while True:
            while self.i < len(self.buf) and self.buf[self.i] in " \t\r\n":
                self.i += 1
            if self.i < len(self.buf) or self.eof:
                return self.buf[self.i] if self.i < len(self.buf) else ""
            self._more()

    def take(self, c):
        if self.peek() != c:
            raise ValueError(f"expected {c!r} at {self.peek()!r}")
        self.i += 1

    def value(self):
        self.peek()
        while True:
            try:
                v, end = self.decoder.raw_decode(self.buf, self.i)
                if end < len(self.buf) or self.eof or not isinstance(v, (int, float)):
                    self.i = end
                    return v
            except json.JSONDecodeError:
                if self.eof:
                    raise
            if len(self.buf) - self.i > MAX_VALUE:
                raise ValueError(f"a value of more than {MAX_VALUE} characters")
            self._more()

    def items(self):
        """(key, reader) of an object's members, the reader at the value."""
        self.take("{")
        if self.peek() == "}":
            self.i += 1
            return
        while True:
            key = self.value()
            self.take(":")
            yield key
            c = self.peek()
            self.i += 1
            if c == "}":
                return
            if c != ",":
                raise ValueError(f"expected ',' or '}}' at {c!r}")

    def elements(self):
        self.take("[")
        if self.peek() == "]":
            self.i += 1
            return
        while True:
            yield
            c = self.peek()
            self.i += 1
            if c == "]":
                return
            if c != ",":
                raise ValueError(f"expected ',' or ']' at {c!r}")

    def document(self, keep, limit):
        if self.peek() != "{":
            check(self.value())  # not an object: refused
        data = {}
        for key in self.items():
            if key == "logs" and self.peek() == "[":
                data["logs"] = []
                for _ in self.elements():
                    if data["logs"]:
                        self.value()  # the station reads a report on one log
                        continue
                    data["logs"].append(self.log(keep, limit) if self.peek() == "{" else self.value())
            else:
                data[key] = self.value()
            if key in ("format", "version") and "format" in data and "version" in data:
                check(data)  # before the runs are read
        check(data)
        return data

    def log(self, keep, limit):
        out = {}
        for key in self.items():
            if key == "runs" and self.peek() == "[":
                kept = collections.deque(maxlen=limit)
                count = 0
                for _ in self.elements():
                    r = self.value()
                    count += 1
                    if isinstance(r, dict) and keep(r):
                        kept.append(r)
                out["runs"], out["runs_read"] = list(kept), count
            else:
                out[key] = self.value()
        return out


def hex_int(text):
    try:
        return int(text, 16) if isinstance(text, str) else None
    except ValueError:
        return None


def integer(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def address_lines(failures):
    """[(line, source)]: the address lines the failures point at: an
    address-bus report at a power-of-two offset, and pages whose offsets in
    the slot differ only in one or two bits (aliasing), as the report names
    them: only a bit that a word holding another word's value, or the
    address-bus test, shows too. Pages at such offsets whose words are
    independent name no line."""
    found = []
    for a in failures.get("address_bus") or []:
        word = hex_int(a.get("word")) if isinstance(a, dict) else None
        if word:
            offset = word * 4
            if offset & (offset - 1) == 0 and (offset.bit_length() - 1, "address_bus") not in found:
                found.append((offset.bit_length() - 1, "address_bus"))
    shown = {line for line, _ in found}
    shown |= {a.get("line") for a in failures.get("aliased") or [] if isinstance(a, dict)}
    bits = (failures.get("offset_bits") or {}).get("above_page") or []
    if 1 <= len(bits) <= 2 and shown & set(bits):
        found += [(b, "aliased_pages") for b in bits if isinstance(b, int)]
    return found


def runs(data):
    """The runs of the report's first log, as the station uses them."""
    logs = data.get("logs") or [{}]
    found = []
    for r in logs[0].get("runs") or []:
        f = r.get("failures") or {}
        verdict = r.get("verdict")
        ending = r.get("ending") or {}
        found.append({
            "index": integer(r.get("index")), "first_line": integer(r.get("first_line")),
            "last_line": integer(r.get("last_line")), "serial": r.get("serial") or None,
            "verdict": verdict if verdict in VERDICTS else "INCOMPLETE",
            "reason": r.get("reason") if verdict in VERDICTS else f"the report's verdict is {verdict!r}",
            "analysis": f.get("analysis"), "memory_mb": integer(r.get("memory_mb")),
            "cycle_lines": integer(r.get("cycle_lines")) or 0, "last_cycle": integer(r.get("last_cycle")),
            "ending": ending.get("kind"), "signal": integer(ending.get("signal")),
            "signal_name": ending.get("signal_name"),
            "ram_info": (r.get("settings") or {}).get("ram_info"),
            "words": [w for w in f.get("words") or [] if isinstance(w, dict)],
            "address_lines": address_lines(f),
            # The start line's, from builds that write one.
            "requested_cycles": integer(r.get("requested_cycles")), "build": r.get("build"),
        })
    return [r for r in found if r["first_line"] and r["last_line"]]


def charts(data):
    return [c["path"] for c in data.get("charts") or [] if isinstance(c, dict) and c.get("path")]
