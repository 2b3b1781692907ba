"""One pass over a test log, keeping a small state per run. A log holds every
run appended: "Running..." and the start line ("Test START: ...") open a
run, the allocation messages follow, the banner and "Phone Settings" dump
come with its first test pass, then slot announcements, failure reports and
cycle lines, and the result line ("Test PASSED: ...") ends it. An
interrupted run ends with "Ramcheck Interrupted - SIG=0x..." and the
handler's result line; what the workers still wrote after the note belongs
to it too. Logs of older builds have neither start nor result lines.

Runs are handed on as they end, so a log appended for months costs the
memory of one run: counters, a capped table of failing words and a thinned
series of cycle readings."""
import zlib

from ramlog import lines as L
from ramlog.labels import DISTINCT_VALUE_LABELS
from ramlog.signals import CRASH_SIGNALS

_text = L.decoded
fastpath = None  # imported with numpy for the first block big enough to need it

MAX_WORDS = 50_000      # failing words kept one by one; beyond, only counted
MAX_SERIES = 2_000      # cycle readings kept per run; beyond, every other one is dropped
MAX_MESSAGES = 20
MAX_SLOTS = 255
MAX_TEXT = 200          # settings values kept, in characters
MAX_RESULTS = 4         # result lines taken into one run (an interrupted ending may add one)
MAX_SAMPLES = 4096      # reports of the value-per-word tests kept to look for aliased words
FAST_BATCH = 16         # fewer fast lines than this go one by one
FAST_BLOCK = 1 << 16    # smaller blocks (a small log) go one line at a time


class Failures:
    """What the failure reports of one run add up to."""

    max_words = MAX_WORDS
    max_samples = MAX_SAMPLES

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
        # (label, value read, value intended, virtual address) of the first
        # reports of the tests that write each word a value of its own.
        self.samples = []
        self._known = None

    def count(self, label, kind, n=1):
        kinds = self.by_test.setdefault(label, {})
        kinds[kind] = kinds.get(kind, 0) + n

    def full(self):
        return len(self.words) >= self.max_words

    def known_keys(self):
        """The kept words' addresses, sorted (numpy): once the table is full it no longer changes."""
        if self._known is None:
            self._known = fastpath.np.array(sorted(k for k in self.words if k is not None), fastpath.np.uint64)
        return self._known

    def word(self, phys, virt, xor=0):
        if phys is None:
            self.without_phys += 1
        else:
            self.phys_and = phys if self.phys_and is None else self.phys_and & phys
            self.phys_or |= phys
        entry = self.words.get(virt)
        if entry is None:
            if len(self.words) >= self.max_words:
                self.words_complete = False
                return
            entry = self.words[virt] = [phys, 0, 0]
        entry[1] += 1
        entry[2] |= xor

    def sample(self, label, value, intended, virt):
        if label in DISTINCT_VALUE_LABELS and len(self.samples) < self.max_samples and virt is not None:
            self.samples.append((label, value, intended, virt))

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
    def __init__(self, first_line, index):
        self.index = index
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
        self.min_errcnt = 0
        self.memory_tested = False
        self.series = []          # (cycle, time, battery °C, [sensor temperatures])
        self.series_step = 1
        self.series_seen = 0
        self.failures = Failures()
        self.deferred = 0         # fast-path reports not yet added to failures
        self.interrupt = None     # the first interruption's signal
        self.interrupt_line = None
        self.crash = None         # the first crash signal among the interruptions
        self.running = False      # "Running..." seen
        self.start = None         # the start line's fields
        self.results = []         # (line, verdict word, cycles, of, errcnt, MB, note, text)
        self.log_write_failed = None
        self.log_limit = False
        self.restart_failed = None
        self.property_failures = []  # "Fail to run /system/bin/setprop: ..." lines
        self.battery_readings = 0    # cycle lines with a power status
        self.no_battery = 0          # of them, those of a phone without a battery
        self.unreadable = 0
        self.malformed = 0
        self.ends_mid_line = False
        self.read_error = None    # the log could not be read past this run's last line read

    @property
    def ended(self):
        return bool(self.results) or self.interrupt is not None

    @property
    def begun(self):
        """Has anything of a test pass or an ending been logged?"""
        f = self.failures
        return bool(self.cycle_lines or f.lines or f.bounded_lines or self.deferred or self.slots or self.ended)

    def takes_result(self):
        if not self.results:
            return True
        # The interrupt handler writes its result line after its note, also
        # when the signal came after the run's own result line.
        return (len(self.results) < MAX_RESULTS and self.interrupt_line is not None
                and self.interrupt_line > self.results[-1][0])

    # The lines; each returns False when the line does not parse.

    def dump_line(self, raw):
        """Inside "Phone Settings": the serial, the files, /proc/cpuinfo's
        lines (anything until the next file). False: not a dump line, the
        dump is over."""
        m = L.SERIAL.fullmatch(raw)
        if m and self.serial is None:
            self.serial = _text(m.group(1))[:MAX_TEXT]
            return True
        m = L.SETTING.fullmatch(raw)
        if m:
            path, value = _text(m.group(1)), _text(m.group(2))
            self.in_cpuinfo = path == "/proc/cpuinfo"
            if self.in_cpuinfo:
                self._cpuinfo(value)
            else:
                self.settings[path[:MAX_TEXT]] = value[:MAX_TEXT]
                if path == "/sys/ram/info":
                    self.in_dump = False
            return True
        if self.in_cpuinfo and not L.program_line(raw):
            self._cpuinfo(_text(raw))
            return True
        return False

    def _cpuinfo(self, text):
        self.cpuinfo_lines += 1
        key, _, value = text.partition(":")
        key = key.strip()
        if key == "processor":
            self.cpuinfo_processors += 1
        elif key == "Hardware" and self.hardware is None:
            self.hardware = value.strip()[:MAX_TEXT]

    def message(self, text):
        if len(self.messages) < MAX_MESSAGES:
            self.messages.append(text)

    def slot(self, m):
        if len(self.slots) < MAX_SLOTS:
            self.slots.append((int(m.group(1)), L.address(m.group(5)), int(m.group(6))))
        return True

    def cycle(self, m):
        reading = L.cycle_reading(m)
        if reading is None:
            return False
        memsize, errcnt = reading["memsize_mb"], reading["errcnt"]
        self.cycle_lines += 1
        if self.first_cycle is None:
            self.first_cycle = reading
        self.last_cycle = reading
        self.max_errcnt = max(self.max_errcnt, errcnt)
        self.min_errcnt = min(self.min_errcnt, errcnt)
        if memsize > 0:
            self.memory_tested = True
        if reading["charger"] is not None:
            self.battery_readings += 1
            self.no_battery += L.no_battery(reading)
        self._keep_reading(reading)
        return True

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

    def word_failure(self, m):
        found = L.word_failure(m)
        if found is None:
            return False
        label, kind, phys, virt, value, intended = found
        f = self.failures
        f.lines += 1
        f.count(label, kind)
        if kind in L.ADDRESS_BUS_KINDS:
            # Pattern against anti-pattern: every bit differs, no data line is named.
            f.address_bus_count += 1
            if len(f.address_bus) < 8:
                f.address_bus.append({"kind": kind, "phys": phys, "virt": virt})
            f.word(phys, virt)
            return True
        f.word(phys, virt, f.compare(value, intended))
        f.sample(label, value, intended, virt)
        return True

    def table_failure(self, m):
        label, phys, virt, value, intended = L.table_failure(m)
        f = self.failures
        f.lines += 1
        f.count(label, "table_copy")
        f.word(phys, virt, f.compare(value, intended))
        return True

    def checksum(self, m):
        f = self.failures
        f.lines += 1
        f.checksums += 1
        f.count(L.checksum(m), "checksum")
        return True

    def bounded(self, m):
        found = L.bounded(m)
        if found is None:
            return False
        label, more, phys, virt = found
        f = self.failures
        f.bounded_lines += 1
        f.bounded_more += more
        f.count(label, "bounded_more", more)
        f.word(phys, virt)
        return True

    def interrupted(self, m, number):
        sig = L.interrupt(m)
        if self.interrupt is None:
            self.interrupt, self.interrupt_line = sig, number
        if sig in CRASH_SIGNALS and self.crash is None:
            self.crash = sig
        return True

    def result(self, m, number):
        found = L.result(m)
        if found is None:
            return False
        self.results.append((number, *found))
        return True

    def started(self, m):
        fields = L.start_fields(m.group(1))
        if fields is None:
            return False
        self.start = fields
        return True


def _import_fastpath():
    global fastpath
    from . import fastpath as module
    fastpath = module


class Log:
    """A whole log, read once. runs() hands on each run as it ends; the
    counts are whole once it is done."""

    fast_default = True  # the tests compare the report with and without the fast path

    def __init__(self, path):
        self.path = path
        self.lines = 0
        self.unreadable = 0
        self.malformed = 0
        self.count = 0          # runs
        self.error = None
        self.ends_mid_line = False
        self.run = None         # the run lines go to
        self.pending = None     # message lines before a run's start
        self.done = []          # runs ended, not yet handed on
        self.deferred = None    # (run, block, first row, end row) of fast lines not yet added
        self.fast = self.fast_default

    def runs(self):
        try:
            with L.open_log(self.path) as stream:
                yield from self._read(stream)
        except OSError as e:  # an unreadable file, or a corrupt gzip stream
            self.error = e.strerror or str(e)
        except (EOFError, zlib.error) as e:  # a gzip stream cut short or damaged
            self.error = f"gzip: {e}"
        yield from self._finish()

    # Reading: blocks of whole lines; the fast path takes the word reports.

    def _read(self, stream):
        rest = b""
        long_head = None  # the start of a line longer than MAX_LINE, while its end is skipped
        while True:
            data = stream.read(L.CHUNK)
            if not data:
                break
            if long_head is not None:
                nl = data.find(b"\n")
                if nl < 0:
                    continue
                self._line(long_head, too_long=True)
                long_head = None
                data = data[nl + 1:]
            buf = rest + data if rest else data
            cut = buf.rfind(b"\n") + 1
            rest = buf[cut:]
            if len(rest) > L.MAX_LINE:
                long_head, rest = rest[:L.MAX_LINE], b""
            if cut:
                self._block(buf, cut)
                self._flush()
            if self.done:
                yield from self.done
                self.done = []
        if long_head is not None:
            self._line(long_head, whole=False, too_long=True)
        elif rest:
            self._line(rest, whole=False)

    def _block(self, buf, cut):
        if self.fast and cut >= FAST_BLOCK and fastpath is None:
            _import_fastpath()
        if not self.fast or cut < FAST_BLOCK or not fastpath.available():
            for raw in buf[:cut - 1].split(b"\n"):
                self._line(raw)
            return
        block = fastpath.Block(buf, cut)
        slow = block.slow_lines()
        starts, ends = block.starts, block.ends
        if len(slow) * 8 > block.count:
            starts, ends = starts.tolist(), ends.tolist()
        prev = 0
        for i in slow + [block.count]:
            if i > prev:
                self._fast_lines(block, buf, starts, ends, prev, i)
            if i < block.count:
                self._line(buf[starts[i]:ends[i]])
            prev = i + 1

    def _fast_lines(self, block, buf, starts, ends, first, end):
        """Lines FIRST..END-1 of BLOCK, all word reports of the fast form."""
        if end - first < FAST_BATCH:
            for i in range(first, end):
                self._line(buf[starts[i]:ends[i]])
            return
        run = self._content(self.lines + 1)
        run.in_dump = run.in_cpuinfo = False
        r0, r1 = block.rows(first, end)
        # Kept back while only lines that leave the failures be come between
        # (cycle lines, unreadable ones): one batch instead of many.
        d = self.deferred
        if d is not None and (d[0] is not run or d[1] is not block or d[3] != r0):
            self._flush()
            d = None
        self.deferred = (run, block, r0, r1) if d is None else (run, block, d[2], r1)
        run.deferred += r1 - r0
        self.lines += end - first
        run.last_line = self.lines
        self.ends_mid_line = False

    def _flush(self):
        if self.deferred is not None:
            run, block, r0, r1 = self.deferred
            self.deferred = None
            run.deferred = 0
            fastpath.add_batch(run.failures, block, r0, r1)

    # One line at a time.

    def _line(self, raw, whole=True, too_long=False):
        self.lines += 1
        number = self.lines
        self.ends_mid_line = not whole
        if not raw and not too_long:
            return
        if len(raw) > L.MAX_LINE:
            raw, too_long = raw[:L.MAX_LINE], True
        text = None if too_long else L.text(raw)
        if text is None:
            self._unreadable(raw, whole)
            return
        run = self.run
        if run is not None and run.in_dump:
            if run.dump_line(raw):
                run.last_line = number
                return
            run.in_dump = run.in_cpuinfo = False  # a dump cut short: the run's own lines follow
        if not self._dispatch(raw, text, number):
            if L.evidence(raw, whole):
                self._unreadable(raw, whole)
            else:
                self.unreadable += 1
                if self.run is not None:
                    self.run.unreadable += 1

    def _unreadable(self, raw, whole):
        self.unreadable += 1
        bad = L.evidence(raw, whole)
        if bad:
            self.malformed += 1
        run = self.run if self.pending is None else None
        if run is None and bad:
            run = self._content(self.lines)  # failure evidence needs a run to count against
        if run is not None:
            run.unreadable += 1
            run.malformed += bad
            run.last_line = self.lines

    def _dispatch(self, raw, text, number):
        """The line's place in its run; False when it parses as no line of the program."""
        c = raw[:1]
        if c == b"-":
            for pattern, handler in ((L.WORD_FAILURE, Run.word_failure), (L.TABLE_FAILURE, Run.table_failure),
                                     (L.BOUNDED, Run.bounded), (L.CHECKSUM, Run.checksum)):
                m = pattern.fullmatch(raw)
                if m:
                    self._flush()  # the reports in the order of their lines
                    run = self._content(number)
                    return handler(run, m) and self._took(run, number)
        elif c.isdigit():
            m = L.CYCLE.fullmatch(raw)
            if m:
                run = self._content(number)
                return run.cycle(m) and self._took(run, number)
        elif c == b"T":
            m = L.RESULT.fullmatch(raw)
            if m:
                run = self.run if self.pending is None and self.run is not None and self.run.takes_result() else None
                run = run or self._new(number)
                return run.result(m, number) and self._took(run, number)
            m = L.START.fullmatch(raw)
            if m:
                run = self.run
                if not (self.pending is None and run is not None and run.start is None and run.banner is None
                        and not run.begun):
                    run = self._new(number)
                return run.started(m) and self._took(run, number)
        elif c == b"R":
            if raw == L.RUNNING:
                run = self._new(number)
                run.running = True
                run.message(text)
                return self._took(run, number)
            m = L.BANNER.fullmatch(raw)
            if m:
                run = self.run
                if not (self.pending is None and run is not None and run.banner is None and not run.begun):
                    run = self._new(number)
                run.banner = text
                return self._took(run, number)
            m = L.INTERRUPT.fullmatch(raw)
            if m:
                run = self._content(number)
                return run.interrupted(m, number) and self._took(run, number)
            m = L.RESTART_FAILED.fullmatch(raw)
            if m:
                run = self._ended_run(number)
                run.restart_failed = text
                return self._took(run, number)
        elif c == b"S":
            m = L.SLOT.fullmatch(raw)
            if m:
                run = self._content(number)
                return run.slot(m) and self._took(run, number)
        elif c == b"P":
            if raw == L.SETTINGS:
                run = self._content(number)
                run.in_dump = True
                return self._took(run, number)
        elif c == b"F":
            m = L.SETPROP_FAILED.fullmatch(raw)
            if m:
                # A stop comes at the program's start, before its run; a start
                # at its end, after the run's own lines.
                run = self._next_run(number) if m.group(1) == b"ctl.stop" else self._ended_run(number)
                if len(run.property_failures) < MAX_MESSAGES:
                    run.property_failures.append(text)
                return self._took(run, number)
        elif c == b"L":
            m = L.LOG_WRITE_FAILED.fullmatch(raw)
            if m:
                # After the result line too (the result line's own write, or
                # the close): the run's log lost lines.
                run = self._ended_run(number)
                if run.log_write_failed is None:
                    run.log_write_failed = text
                run.message(text)
                return self._took(run, number)
            m = L.LOG_LIMIT.fullmatch(raw)
            if m:
                run = self._message_run(number)
                run.log_limit = True
                run.message(text)
                return self._took(run, number)
        if L.message(raw):
            run = self._message_run(number)
            run.message(text)
            return self._took(run, number)
        return False

    @staticmethod
    def _took(run, number):
        run.last_line = number
        return True

    # Which run a line goes to.

    def _new(self, number):
        """A run that starts at this line; message lines just before it are its own."""
        self._close()
        run = self.pending
        if run is None:
            self.count += 1
            run = Run(number, self.count)
        self.pending = None
        self.run = run
        return run

    def _content(self, number):
        """The run a line of a test pass or an ending goes to: lines after an
        interruption note still belong to the interrupted run."""
        if self.pending is not None or self.run is None:
            return self._new(number)
        return self.run

    def _message_run(self, number):
        """Message lines after a run's end come before the next one's start."""
        if self.pending is None and self.run is not None and not self.run.ended:
            return self.run
        if self.pending is None:
            self.count += 1
            self.pending = Run(number, self.count)
        return self.pending

    def _ended_run(self, number):
        """Lines of a run's end: the run just ended, until the next one starts."""
        return self.run if self.pending is None and self.run is not None else self._message_run(number)

    def _next_run(self, number):
        """Lines of a program's start: the run to come, whatever came before."""
        if self.pending is None:
            self._close()
            self.count += 1
            self.pending = Run(number, self.count)
        return self.pending

    def _close(self):
        self._flush()
        if self.run is not None:
            self.done.append(self.run)
            self.run = None

    def _finish(self):
        if self.run is not None:
            self.run.ends_mid_line = self.ends_mid_line
            self.run.read_error = self.error
        self._close()
        if self.pending is not None:
            self.count -= 1  # message lines alone are no run
            self.pending = None
        done, self.done = self.done, []
        return done

    @property
    def is_test_log(self):
        return self.count > 0
