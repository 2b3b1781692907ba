"""One pass over a test log, keeping a small state per run. A log holds every
run appended: the message lines of a run's start ("Running...", the
allocation) come before its banner, the banner and "Phone Settings" dump
come with its first test pass, then slot announcements, failure reports and
cycle lines; an interruption note may end it. Whatever a log holds, the
state stays bounded: counters, a capped table of failing words and a
thinned series of cycle readings."""
from . import lines as L

MAX_WORDS = 50_000      # failing words kept one by one; beyond, only counted
MAX_SERIES = 2_000      # cycle readings kept per run; beyond, every other one is dropped
MAX_MESSAGES = 20
MAX_SLOTS = 255
MAX_TEXT = 200          # settings values kept, in characters


class Failures:
    """What the failure reports of one run add up to."""

    def __init__(self):
        self.lines = 0            # reports in full (word, table copy, checksum)
        self.bounded_lines = 0    # summary lines of bounded reports
        self.bounded_more = 0     # the failures they count
        self.by_test = {}         # label -> kind -> reports
        self.words = {}           # virtual address -> [phys or None, reports, failed bits]
        self.words_complete = True
        self.without_phys = 0
        self.compared = 0         # reports with a value read and a value intended
        self.read_back_right = 0  # of them, reports whose value read is the one intended
        self.bit_high = [0] * 32  # read 1 where 0 was intended
        self.bit_low = [0] * 32   # read 0 where 1 was intended
        self.single_bit = True    # every compared report differs in one and the same bit
        self.one_bit = None
        self.phys_and = None      # bits set in every physical address
        self.phys_or = 0          # bits set in any
        self.address_bus = []     # the first few address-bus reports
        self.address_bus_count = 0
        self.checksums = 0

    def count(self, label, kind, n=1):
        kinds = self.by_test.setdefault(label, {})
        kinds[kind] = kinds.get(kind, 0) + n

    def word(self, phys, virt, xor=0):
        if phys is None:
            self.without_phys += 1
        else:
            self.phys_and = phys if self.phys_and is None else self.phys_and & phys
            self.phys_or |= phys
        entry = self.words.get(virt)
        if entry is None:
            if len(self.words) >= MAX_WORDS:
                self.words_complete = False
                return
            entry = self.words[virt] = [phys, 0, 0]
        entry[1] += 1
        entry[2] |= xor

    def compare(self, value, intended):
        xor = value ^ intended
        self.compared += 1
        if xor == 0:
            # The report reads the word again: it was right by then, the
            # fault comes and goes. Such a report names no bit.
            self.read_back_right += 1
            return 0
        rest = xor
        while rest:
            low = rest & -rest
            b = low.bit_length() - 1
            if value & low:
                self.bit_high[b] += 1
            else:
                self.bit_low[b] += 1
            rest ^= low
        if xor & (xor - 1) or (self.one_bit is not None and xor != 1 << self.one_bit):
            self.single_bit = False
        elif self.one_bit is None:
            self.one_bit = xor.bit_length() - 1
        return xor

    @property
    def reports(self):
        return self.lines + self.bounded_more


class Run:
    def __init__(self, first_line):
        self.first_line = first_line
        self.last_line = first_line
        self.banner = None
        self.serial = None
        self.settings = {}
        self.cpuinfo_lines = 0
        self.cpuinfo_processors = 0
        self.hardware = None
        self.in_dump = False
        self.in_cpuinfo = False
        self.messages = []
        self.slots = []           # (index, first tested virtual address, loops)
        self.cycle_lines = 0
        self.first_cycle = None
        self.last_cycle = None
        self.max_errcnt = 0
        self.memory_tested = False
        self.series = []          # (cycle, time, battery °C, [sensor temperatures])
        self.series_step = 1
        self.series_seen = 0
        self.failures = Failures()
        self.interrupt = None
        self.unreadable = 0
        self.ends_mid_line = False
        self.started = False      # "Running..." seen

    def feed(self, number, text):
        """One readable line; False when it is none of this run's lines."""
        if self.in_dump and self._dump_line(text):
            self.last_line = number
            return True
        for pattern, handler in _HANDLERS:
            m = pattern.fullmatch(text)
            if m:
                handler(self, m)
                self.last_line = number
                return True
        if L.message(text):
            if len(self.messages) < MAX_MESSAGES:
                self.messages.append(text)
            self.last_line = number
            return True
        return False

    def _dump_line(self, text):
        """Inside "Phone Settings": the serial, the files, /proc/cpuinfo's
        lines (anything until the next file)."""
        m = L.SERIAL.fullmatch(text)
        if m and self.serial is None:
            self.serial = m.group(1)[:MAX_TEXT]
            return True
        m = L.SETTING.fullmatch(text)
        if m:
            path, value = m.group(1), m.group(2)
            self.in_cpuinfo = path == "/proc/cpuinfo"
            if self.in_cpuinfo:
                self._cpuinfo(value)
            else:
                self.settings[path] = value[:MAX_TEXT]
                if path == "/sys/ram/info":
                    self.in_dump = False
            return True
        if self.in_cpuinfo and not any(pattern.fullmatch(text) for pattern, _ in _HANDLERS):
            self._cpuinfo(text)
            return True
        # A dump cut short (its last files lost): the run's own lines follow.
        self.in_dump = self.in_cpuinfo = False
        return False

    def _cpuinfo(self, text):
        self.cpuinfo_lines += 1
        key, _, value = text.partition(":")
        key = key.strip()
        if key == "processor":
            self.cpuinfo_processors += 1
        elif key == "Hardware" and self.hardware is None:
            self.hardware = value.strip()[:MAX_TEXT]

    def _banner(self, m):
        self.banner = m.group(0)

    def _settings(self, m):
        self.in_dump = True

    def _slot(self, m):
        if len(self.slots) < MAX_SLOTS:
            self.slots.append((int(m.group(1)), L.address(m.group(5)), int(m.group(6))))

    def _cycle(self, m):
        time, cycle, status, memsize, _, errcnt, temps = m.groups()
        power = L.POWER.match(status)
        cpu = L.CPU.search(status)
        reading = {"time": time, "cycle": int(cycle), "memsize_mb": int(memsize), "errcnt": int(errcnt),
                   "charger": power.group(1) if power else None,
                   "battery_pct": int(power.group(2)) if power else None,
                   "battery_c": _number(power.group(3)) if power else None,
                   "battery_v": _number(power.group(4)) if power else None,
                   "online": cpu.group(1) if cpu else None, "clocks": cpu.group(2) if cpu else None,
                   "governor": cpu.group(3) if cpu else None,
                   "temps": [int(t) for _, t in L.TEMP.findall(temps)]}
        self.cycle_lines += 1
        if self.first_cycle is None:
            self.first_cycle = reading
        self.last_cycle = reading
        self.max_errcnt = max(self.max_errcnt, reading["errcnt"])
        if reading["memsize_mb"] > 0:
            self.memory_tested = True
        self._keep_reading(reading)

    def _keep_reading(self, r):
        """Every series_step-th reading; when the series is full, every other
        kept one is dropped and the step doubles, so a run of any length
        keeps between MAX_SERIES/2 and MAX_SERIES evenly spaced readings."""
        seen = self.series_seen
        self.series_seen += 1
        if seen % self.series_step:
            return
        if len(self.series) >= MAX_SERIES:
            self.series = self.series[::2]
            self.series_step *= 2
            if seen % self.series_step:
                return
        self.series.append((r["cycle"], r["time"], r["battery_c"], r["temps"]))

    def _word_failure(self, m):
        label, text, phys, virt, value, intended = m.groups()
        kind = L.KINDS[text]
        f = self.failures
        f.lines += 1
        f.count(label, kind)
        phys, virt = L.address(phys), L.address(virt)
        if kind in L.ADDRESS_BUS_KINDS:
            # Pattern against anti-pattern: every bit differs, no data line is named.
            f.address_bus_count += 1
            if len(f.address_bus) < 8:
                f.address_bus.append({"kind": kind, "phys": phys, "virt": virt})
            f.word(phys, virt)
            return
        f.word(phys, virt, f.compare(int(value, 16), int(intended, 16)))

    def _table_failure(self, m):
        label, phys, virt, _, _, value, intended = m.groups()
        f = self.failures
        f.lines += 1
        f.count(label, "table_copy")
        f.word(L.address(phys), L.address(virt), f.compare(int(value, 16), int(intended, 16)))

    def _checksum(self, m):
        f = self.failures
        f.lines += 1
        f.checksums += 1
        f.count(m.group(1), "checksum")

    def _bounded(self, m):
        label, more, phys, virt = m.groups()
        f = self.failures
        f.bounded_lines += 1
        f.bounded_more += int(more)
        f.count(label, "bounded_more", int(more))
        f.word(L.address(phys), L.address(virt))

    def _interrupt(self, m):
        self.interrupt = int(m.group(1), 16)


def _number(text):
    try:
        return float(text)
    except ValueError:
        return None


_HANDLERS = [
    (L.CYCLE, Run._cycle), (L.WORD_FAILURE, Run._word_failure), (L.TABLE_FAILURE, Run._table_failure),
    (L.BOUNDED, Run._bounded), (L.CHECKSUM, Run._checksum), (L.SLOT, Run._slot),
    (L.BANNER, Run._banner), (L.SETTINGS, Run._settings), (L.INTERRUPT, Run._interrupt),
]


class Log:
    """A whole log file, read once: its runs, its line counts."""

    def __init__(self, path):
        self.path = path
        self.lines = 0
        self.unreadable = 0
        self.runs = []
        self.error = None
        self.ends_mid_line = False

    def read(self):
        try:
            with L.open_log(self.path) as stream:
                self._read(stream)
        except (OSError, EOFError) as e:  # unreadable file, or a gzip stream cut short
            self.error = str(e)
        return self

    def _read(self, stream):
        run = None      # the run lines go to
        pending = None  # a run whose start messages came before its banner
        for number, text, whole in L.read_lines(stream):
            self.lines = number
            self.ends_mid_line = not whole
            if not text:
                if text is None:
                    self.unreadable += 1
                    if run:
                        run.unreadable += 1
                continue
            if L.BANNER.fullmatch(text):
                run = pending or Run(number)
                pending = None
                self.runs.append(run)
                run.feed(number, text)
                continue
            if text == "Running...":
                # A new run starts; its banner follows with its first pass.
                pending = Run(number)
                pending.started = True
                pending.feed(number, text)
                run = None
                continue
            if run is None:
                # Lines before a banner: a run's start messages, or a run
                # without its start (a log begun mid-run, an interruption
                # before the first pass).
                fresh = pending is None
                if fresh:
                    pending = Run(number)
                if not pending.feed(number, text):
                    if fresh:
                        pending = None
                    self.unreadable += 1
                    continue
                if not L.message(text):
                    run, pending = pending, None
                    self.runs.append(run)
            elif not run.feed(number, text):
                self.unreadable += 1
                run.unreadable += 1
                continue
            if run is not None and run.interrupt is not None:
                run = None  # nothing of it can follow
        if pending is not None and pending.started:
            self.runs.append(pending)  # the log ends before the run's first pass
        if self.runs and self.ends_mid_line:
            self.runs[-1].ends_mid_line = True

    @property
    def is_test_log(self):
        return bool(self.runs)
