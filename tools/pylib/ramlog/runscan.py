"""What a tool reads of each run's own lines beside the report, for the runs
the report found (by their first lines): a fingerprint of the run's lines
(so that storing the same log again adds nothing), the start and result
lines, the failing words per test and bit, the temperature peak over every
cycle line, and the first and last cycle line's time. One pass, line by
line, in bounded memory; every line is read as the report reads it
(lines.py), so a line the report finds malformed adds nothing here."""
import datetime
import hashlib

from . import lines as L

MAX_FAILURE_ROWS = 10_000  # distinct (test, kind, address, bit) rows kept per run


class RunScan:
    def __init__(self, first, last):
        self.first, self.last = first, last  # last: None for the log's last run
        # The run's lines and where they start: the same run read again from
        # a longer copy of the log has the same fingerprint.
        self.hash = hashlib.sha256(f"{first}\n".encode())
        self.start = None        # lines.start_fields() of "Test START:"
        self.result = None       # the last "Test ...:" result line
        self.failures = {}       # (test, kind, phys, virt, bit) -> reports
        self.failure_rows_dropped = 0
        self.peak_temp = None
        self.first_time = self.last_time = None

    @property
    def fingerprint(self):
        return self.hash.hexdigest()

    def add_failure(self, key, n=1):
        if key in self.failures:
            self.failures[key] += n
        elif len(self.failures) < MAX_FAILURE_ROWS:
            self.failures[key] = n
        else:
            self.failure_rows_dropped += 1

    def line(self, raw):
        """One whole line (bytes, without its newline)."""
        if L.text(raw) is None:
            return
        c = raw[:1]
        if c == b"-":
            self._failure(raw)
        elif c.isdigit():
            m = L.CYCLE.fullmatch(raw)
            found = L.cycle_reading(m) if m else None
            if found:
                when = phone_time(found["time"])
                if when:
                    self.first_time = self.first_time or when
                    self.last_time = when
                if found["temps"]:
                    self.peak_temp = max(found["temps"] + ([self.peak_temp] if self.peak_temp is not None else []))
        elif c == b"T":
            m = L.START.fullmatch(raw)
            if m:
                self.start = L.start_fields(m.group(1)) or self.start
                return
            m = L.RESULT.fullmatch(raw)
            found = L.result(m) if m else None
            if found:
                word, done, of, errcnt, mb, note, text, run_s, asked_s = found
                self.result = {"verdict": L.RESULT_VERDICTS[word], "done": done, "of": of or 0, "errcnt": errcnt,
                               "mb": mb, "why": note, "line": text, "run_s": run_s, "asked_s": asked_s}

    def _failure(self, raw):
        m = L.WORD_FAILURE.fullmatch(raw)
        if m:
            found = L.word_failure(m)
            if found:
                test, kind, phys, virt, value, intended = found
                if kind in L.ADDRESS_BUS_KINDS:
                    # The address-bus test writes pattern and anti-pattern: no data bit is named.
                    self.add_failure((test, kind, hexa(phys), hexa(virt), None))
                else:
                    self._bits(test, kind, phys, virt, value ^ intended)
            return
        m = L.TABLE_FAILURE.fullmatch(raw)
        if m:
            test, phys, virt, value, intended = L.table_failure(m)
            self._bits(test, "table_copy", phys, virt, value ^ intended)
            return
        m = L.BOUNDED.fullmatch(raw)
        if m:
            found = L.bounded(m)
            if found:
                test, more, phys, virt = found
                self.add_failure((test, "more", hexa(phys), hexa(virt), None), more)
            return
        m = L.CHECKSUM.fullmatch(raw)
        if m:
            self.add_failure((L.checksum(m), "checksum", None, None, None))

    def _bits(self, test, kind, phys, virt, xor):
        phys, virt = hexa(phys), hexa(virt)
        if not xor:
            self.add_failure((test, kind, phys, virt, None))  # read back right: no bit named
        while xor:
            low = xor & -xor
            self.add_failure((test, kind, phys, virt, low.bit_length() - 1))
            xor ^= low


def hexa(n):
    """"0x1a2b" as the report writes addresses; None for "(nil)"."""
    return None if n is None else f"{n:#x}"


def phone_time(stamp):
    """"20261221-06:48:35" (the phone's local clock) as ISO 8601."""
    try:
        return datetime.datetime.strptime(stamp, "%Y%m%d-%H:%M:%S").isoformat()
    except ValueError:
        return None


def scan(path, firsts, start_line=1):
    """[RunScan] for the runs starting at line numbers FIRSTS (as the report
    numbers lines: from 1, by newline) of the log at PATH. A run's lines are
    all those up to the next run's first line, or to the end of the log:
    lines the report does not know (a newer program's) still belong to it.
    START_LINE: the number of PATH's first line, when PATH holds a log's
    end from that line on (the runs then read as in the whole log)."""
    order = sorted(firsts)
    ends = {first: nxt - 1 for first, nxt in zip(order, order[1:])}
    scans = [RunScan(first, ends.get(first)) for first in firsts]
    todo = sorted(scans, key=lambda s: s.first)
    line_no = start_line
    whole = True
    with L.open_log(path) as f:
        while todo:
            raw = f.readline(L.MAX_LINE + 1)
            if not raw:
                break
            while todo and todo[0].last is not None and line_no > todo[0].last:
                todo.pop(0)
            run = todo[0] if todo[0].first <= line_no else None
            ends_line = raw.endswith(b"\n")
            if run:
                run.hash.update(raw)
                if whole and ends_line:  # a whole line, not a piece of a long one
                    run.line(raw[:-1])
            whole = ends_line
            if ends_line:
                line_no += 1
    return scans
