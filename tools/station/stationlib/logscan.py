"""What the station reads from a pulled log itself, for the runs the report
found (by their first lines): a fingerprint of each run's lines (so that
storing the same log again adds nothing), the program's start and result
lines, the failing words per test and bit, and the temperature peak over
every cycle line. One pass, line by line, in bounded memory."""
import datetime
import gzip
import hashlib
import re

MAX_LINE = 4096
MAX_FAILURE_ROWS = 10_000  # distinct (test, kind, address, bit) rows kept per run

HEX = r"[0-9a-f]+"
ADDR = r"0x(0x[0-9a-f]+|\(nil\))"
WORD = re.compile(rf"-(\w+)-\t(addr bit stuck high|addr bit stuck low|addr bit stuck short|invert fill|fill)"
                  rf" failure at addr {ADDR} \(virt {ADDR}\) is 0x *({HEX}) \(intended 0x *({HEX})\)")
TABLE = re.compile(rf"-(\w+)-\tfill failure at addr {ADDR} \(virt {ADDR}, tbl 0x{HEX} byte offset 0x{HEX}\) "
                   rf"is 0x({HEX}) \(intended 0x({HEX})\)")
BOUNDED = re.compile(rf"-(\w+)-\t(\d+) more failures in this pass, last at addr {ADDR} \(virt {ADDR}\)")
CHECKSUM = re.compile(rf"-ddrTableTest-(\w+)-\tchecksum fails\.  newCRC is 0x{HEX} \(intended 0x{HEX}\)")
KINDS = {"fill": "fill", "invert fill": "invert_fill", "addr bit stuck high": "stuck_high",
         "addr bit stuck low": "stuck_low", "addr bit stuck short": "stuck_short"}
CYCLE = re.compile(r"(\d{8}-\d\d:\d\d:\d\d) -- Test Cycle# *-?\d+, settings \(.*\)")
TEMP = re.compile(r", ts\d+=(-?\d{1,4})(?=[,)])")
START = re.compile(r"Test START:((?: \w+=\S*)+)")
RESULT = re.compile(r"Test (PASSED|FAILED|INCOMPLETE): (\d+) (?:of (\d+) cycles|cycles \(no limit\)), "
                    r"errcnt=(-?\d+), (\d+) MB(?:, (.+))?")
RESULT_VERDICT = {"PASSED": "PASS", "FAILED": "FAIL", "INCOMPLETE": "INCOMPLETE"}
MAX_DIGITS = 15  # a number longer than this in a line is no reading


class RunScan:
    def __init__(self, first, last):
        self.first, self.last = first, last  # last: None for the log's last run
        # The run's lines and where they start: the same run read again from
        # a longer copy of the log has the same fingerprint.
        self.hash = hashlib.sha256(f"{first}\n".encode())
        self.start = None        # {"cycles", "slots", "page", "ram", "build", ...} of "Test START:"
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

    def line(self, text):
        m = WORD.fullmatch(text)
        if m:
            test, kind, phys, virt, value, intended = m.groups()
            kind = KINDS[kind]
            if kind.startswith("stuck_") or len(value) > 16 or len(intended) > 16:
                # The address-bus test writes pattern and anti-pattern: no data bit is named.
                self.add_failure((test, kind, address(phys), address(virt), None))
            else:
                self._bits(test, kind, phys, virt, int(value, 16) ^ int(intended, 16))
            return
        m = TABLE.fullmatch(text)
        if m:
            test, phys, virt, value, intended = m.groups()
            if len(value) <= 16 and len(intended) <= 16:
                self._bits(test, "table_copy", phys, virt, int(value, 16) ^ int(intended, 16))
            return
        m = BOUNDED.fullmatch(text)
        if m:
            test, more, phys, virt = m.groups()
            if len(more) <= MAX_DIGITS:
                self.add_failure((test, "more", address(phys), address(virt), None), int(more))
            return
        m = CHECKSUM.fullmatch(text)
        if m:
            self.add_failure((m.group(1), "checksum", None, None, None))
            return
        m = CYCLE.fullmatch(text)
        if m:
            when = phone_time(m.group(1))
            if when:
                self.first_time = self.first_time or when
                self.last_time = when
            temps = [int(t) for t in TEMP.findall(text)]
            if temps:
                self.peak_temp = max(temps + ([self.peak_temp] if self.peak_temp is not None else []))
            return
        m = START.fullmatch(text)
        if m:
            fields = dict(w.split("=", 1) for w in m.group(1).split())
            self.start = {k: v if k == "build" else number(v[:-2] if k == "ram" and v.endswith("MB") else v)
                          for k, v in fields.items()}
            return
        m = RESULT.fullmatch(text)
        if m:
            word, done, of, errcnt, mb, why = m.groups()
            self.result = {"verdict": RESULT_VERDICT[word], "done": number(done), "of": number(of) if of else 0,
                           "errcnt": number(errcnt), "mb": number(mb), "why": why, "line": text}

    def _bits(self, test, kind, phys, virt, xor):
        phys, virt = address(phys), address(virt)
        if not xor:
            self.add_failure((test, kind, phys, virt, None))  # read back right: no bit named
        while xor:
            low = xor & -xor
            self.add_failure((test, kind, phys, virt, low.bit_length() - 1))
            xor ^= low


def address(text):
    """"0x1a2b" as the report writes it; None for "(nil)" and for a value
    wider than 64 bits."""
    return None if text == "(nil)" or len(text) > 18 else f"{int(text, 16):#x}"


def number(text):
    text = text or ""
    digits = text[1:] if text.startswith("-") else text
    return int(text) if digits.isdigit() and len(digits) <= MAX_DIGITS else None


def phone_time(stamp):
    """"20261221-06:48:35" (the phone's local clock) as ISO 8601."""
    try:
        return datetime.datetime.strptime(stamp, "%Y%m%d-%H:%M:%S").isoformat()
    except ValueError:
        return None


def open_log(path):
    f = open(path, "rb")
    if f.read(2) == b"\x1f\x8b":
        f.close()
        return gzip.open(path, "rb")
    f.seek(0)
    return f


def scan(path, firsts):
    """[RunScan] for the runs starting at line numbers FIRSTS (as the report
    numbers lines: from 1, by newline) of the log at PATH. A run's lines are
    all those up to the next run's first line, or to the end of the log:
    lines the report does not know (a newer program's) still belong to it."""
    order = sorted(firsts)
    ends = {first: nxt - 1 for first, nxt in zip(order, order[1:])}
    scans = [RunScan(first, ends.get(first)) for first in firsts]
    todo = sorted(scans, key=lambda s: s.first)
    line_no = 1
    whole = True
    with open_log(path) as f:
        while todo:
            raw = f.readline(MAX_LINE + 1)
            if not raw:
                break
            while todo and todo[0].last is not None and line_no > todo[0].last:
                todo.pop(0)
            run = todo[0] if todo[0].first <= line_no else None
            ends_line = raw.endswith(b"\n")
            if run:
                run.hash.update(raw)
                if whole and ends_line:  # a whole line, not a piece of a long one
                    try:
                        run.line(raw[:-1].decode("utf-8"))
                    except UnicodeDecodeError:
                        pass
            whole = ends_line
            if ends_line:
                line_no += 1
    return scans
