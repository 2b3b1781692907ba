"""The lines of a test log: reading them in bounded pieces, telling what
each one is and taking its fields out. Nothing here trusts a line to be
whole: every pattern is anchored at both ends and every number has a width
the program can write, so a line cut short, garbled or padded matches
nothing. A line that starts like one of the lines that decide a verdict (a
failure report, a cycle line, a start, result or interruption line) and does
not parse is "malformed": it may have been failure evidence, so it is never
taken for nothing. The field readers below (word_failure, cycle_reading,
result, ...) return None for a line whose pattern matched but whose numbers
the program cannot have written: that line is malformed too."""
import gzip
import io
import re
import sys

# Longer than any line the program writes (the settings dump's values are
# cut at 1023 bytes); a longer one is dropped, its head kept to tell what it was.
MAX_LINE = 4096
CHUNK = 1 << 20

INT32 = (-(1 << 31), (1 << 31) - 1)


def open_log(path):
    """A binary stream of the log ("-": standard input); gzip-compressed
    logs are read through. Pipes and process substitutions work like files:
    nothing seeks."""
    raw = sys.stdin.buffer if path == "-" else open(path, "rb")
    stream = raw if isinstance(raw, io.BufferedReader) else io.BufferedReader(raw)
    if stream.peek(2)[:2] == b"\x1f\x8b":
        return gzip.GzipFile(fileobj=stream, mode="rb")
    return stream


HEX = rb"[0-9a-f]"
# "0x%p" of an address, or "0x%s" of "0x%llx"/"(nil)": "0x0x1a2b" or "0x(nil)"
# (a lookup that failed, or address 0). At most 64 bits.
ADDR = rb"0x(0x" + HEX + rb"{1,16}|\(nil\))"
# A 32-bit value, "%08x" or "%8x": eight characters, blanks before the digits.
VALUE = rb"( *" + HEX + rb"{1,8})"

BANNER = re.compile(rb"RAMCHECK Ver (\S+) (\S+)")
SETTINGS = b"Phone Settings"
RUNNING = b"Running..."
SERIAL = re.compile(rb" *ro\.boot\.serialno=(.*)")
SETTING = re.compile(rb"(/sys/[^=]+|/proc/cpuinfo)=(.*)")
SLOT = re.compile(rb"Slot 0x(\d{2,3}) Allocated=" + ADDR + rb" \(virt " + ADDR + rb"\) ,Roundup to=" + ADDR
                  + rb" \(virt " + ADDR + rb"\), Running (\d{1,10}) loops")
CYCLE = re.compile(rb"(\d{8}-\d\d:\d\d:\d\d) -- Test Cycle# *(-?\d{1,10}), settings \((.*), memsize=(-?\d{1,10}), "
                   rb"cycles=(-?\d{1,10}), errcnt=(-?\d{1,10})((?:, ts\d{1,2}=-?\d{1,10})*)\)")
POWER = re.compile(rb"CHGR=([^,]*), B=(-?\d{1,10})%,(-?\d{1,12}\.\d|-?nan|-?inf)C,(-?\d{1,12}\.\d{3}|-?nan|-?inf)v")
CPU = re.compile(rb"ON:(.*), ([0-9.]+Ghz(?::[0-9.]+Ghz)?), (.*)")
TEMP = re.compile(rb", ts\d{1,2}=(-?\d{1,10})")
WORD_FAILURE = re.compile(rb"-(\w+)-\t(addr bit stuck high|addr bit stuck low|addr bit stuck short|invert fill|fill)"
                          rb" failure at addr " + ADDR + rb" \(virt " + ADDR + rb"\) is 0x" + VALUE
                          + rb" \(intended 0x" + VALUE + rb"\)")
TABLE_FAILURE = re.compile(rb"-(\w+)-\tfill failure at addr " + ADDR + rb" \(virt " + ADDR + rb", tbl 0x(" + HEX
                           + rb"{8}) byte offset 0x(" + HEX + rb"{8})\) is 0x(" + HEX + rb"{8}) \(intended 0x("
                           + HEX + rb"{8})\)")
CHECKSUM = re.compile(rb"-ddrTableTest-(\w+)-\tchecksum fails\.  newCRC is 0x(" + HEX + rb"{8}) \(intended 0x("
                      + HEX + rb"{8})\)")
# After the first failing words of one test in one worker share and pass,
# one line counts the rest ("%llu").
BOUNDED = re.compile(rb"-(\w+)-\t(\d{1,20}) more failures in this pass, last at addr " + ADDR + rb" \(virt " + ADDR
                     + rb"\)")
INTERRUPT = re.compile(rb"Ramcheck Interrupted - SIG=0x(" + HEX + rb"{1,8})")
# "Test START: cycles=20 slots=4 page=4096 ram=3812MB build=4c7ce9f1a2b3",
# later fields appended as " key=value".
START = re.compile(rb"Test START:((?: [A-Za-z_][A-Za-z0-9_.-]*=\S*)+)")
START_KEYS = (b"cycles", b"slots", b"page", b"ram", b"build")
# A timed run's line counts its cycles, then the time run and the time asked in
# minutes:seconds: "Test PASSED: 14 cycles in 30:05 of 30:00, errcnt=0, 840 MB".
RESULT = re.compile(rb"Test (PASSED|FAILED|INCOMPLETE): (\d{1,10}) (?:of (\d{1,10}) cycles|cycles \(no limit\)|"
                    rb"cycles in (\d{1,8}):([0-5]\d) of (\d{1,8}):([0-5]\d)), "
                    rb"errcnt=(-?\d{1,10}), (\d{1,10}) MB(?:, (.+))?")
LOG_WRITE_FAILED = re.compile(rb"Log write failed: (.+)")
LOG_LIMIT = re.compile(rb"Log limit reached: (.+)")
RESTART_FAILED = re.compile(rb"Restart request failed: (.+)")
# The property tool did not stop or start a thermal service: the request,
# the service and why ("exit status 1", "no answer in 5000 ms, killed").
SETPROP_FAILED = re.compile(rb"Fail to run /system/bin/setprop: (ctl\.start|ctl\.stop) (\S+): (.+)")
MESSAGES = [re.compile(p) for p in (
    rb"-?\d+ MB allocated in \d+ slots", rb"Removed: \d+ slots", rb".{1,40}: \d+ slots", rb"Nothing tested: .*")]
# Why a run's pool stayed empty: "no meminfo", "<=128MB free", "alloc failed".
NOTHING_TESTED = re.compile(r"Nothing tested: (.*)")
ALLOCATED = re.compile(r"(-?\d+) MB allocated in \d+ slots")

KINDS = {b"fill": "fill", b"invert fill": "invert_fill", b"addr bit stuck high": "stuck_high",
         b"addr bit stuck low": "stuck_low", b"addr bit stuck short": "stuck_short"}
ADDRESS_BUS_KINDS = ("stuck_high", "stuck_low", "stuck_short")
# The beginnings of the failure reports, and of every line that decides a verdict.
FAILURE_HEADS = ("-ramcheckAddressBus-", "-ddr_", "-ddrTableTest-", "-initCRC-")
EVIDENCE = tuple(h.encode() for h in FAILURE_HEADS) + (b"Test ", b"Ramcheck Interrupted")
CYCLE_HEAD = b"00000000-00:00:00 -- Test Cycle#"
_DIGITS = bytes.maketrans(b"123456789", b"000000000")
_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]")
_CONTROL_TEXT = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def evidence(raw, whole=True):
    """Does RAW start like a failure report, cycle line, start, result or
    interruption line? A line cut at the end of the file (not WHOLE) counts
    when it is as far as it goes the start of one."""
    raw = raw.lstrip(b"\0")  # a power loss leaves NUL blocks before the next line
    if not raw:
        return False
    if raw.startswith(EVIDENCE) or b" -- Test Cycle#" in raw:
        return True
    head = raw[:len(CYCLE_HEAD)].translate(_DIGITS)
    if head.startswith(CYCLE_HEAD[:18]):
        return True
    if not whole:
        return CYCLE_HEAD.startswith(head) or any(p.startswith(raw) for p in EVIDENCE)
    return False


def text(raw):
    """RAW as text, or None when it is not UTF-8 or holds control
    characters (tabs aside)."""
    if raw.isascii():
        return None if _CONTROL.search(raw) else raw.decode("ascii")
    try:
        t = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return None if _CONTROL_TEXT.search(t) else t


def int32(digits):
    """A decimal field the program writes with "%d": None outside 32 bits."""
    v = int(digits)
    return v if INT32[0] <= v <= INT32[1] else None


def address(field):
    """The number after the literal "0x": None for "(nil)"."""
    return None if field == b"(nil)" else int(field[2:], 16)


def value(field):
    """A "%08x"/"%8x" field: None unless it is eight characters wide."""
    return int(field, 16) if len(field) == 8 else None


def message(raw):
    return any(p.fullmatch(raw) for p in MESSAGES)


MODE = re.compile(rb"[a-z][a-z0-9_-]{0,31}")
BUDGET = re.compile(rb"(\d{1,10})s")


def start_fields(group):
    """The known fields of a start line, or None when one is missing or no
    number; keys this report does not know are ignored. Optional: "mode" (a
    thorough run's "thorough") and "budget" (a timed run's time asked,
    "1800s", as budget_s)."""
    fields = {}
    for token in group.split():
        key, _, val = token.partition(b"=")
        fields.setdefault(key, val)
    if any(k not in fields for k in START_KEYS):
        return None
    ram = fields[b"ram"]
    if not ram.endswith(b"MB"):
        return None
    numbers = [fields[b"cycles"], fields[b"slots"], fields[b"page"], ram[:-2]]
    if not all(n.isdigit() and len(n) <= 10 for n in numbers):
        return None
    cycles, slots, page, ram_mb = (int(n) for n in numbers)
    build = fields[b"build"]
    if not build or max(cycles, slots, page, ram_mb) > INT32[1]:
        return None
    fields_out = {"cycles": cycles, "slots": slots, "page": page, "ram_mb": ram_mb,
                  "build": build.decode("ascii", "replace")}
    mode = fields.get(b"mode")
    if mode is not None:
        if not MODE.fullmatch(mode):
            return None
        fields_out["mode"] = mode.decode("ascii")
    budget = fields.get(b"budget")
    if budget is not None:
        m = BUDGET.fullmatch(budget)
        if not m or not 1 <= int(m.group(1)) <= INT32[1]:
            return None
        fields_out["budget_s"] = int(m.group(1))
    return fields_out


_PROGRAM_STARTS = (b"Slot 0x", RUNNING, b"RAMCHECK Ver", SETTINGS, b"Log write failed:", b"Log limit reached:",
                   b"Restart request failed:", b"Nothing tested:", b"Fail to run /system/bin/setprop:")


def program_line(raw):
    """Does RAW start like a line of the program's own (not of a file in the settings dump)?"""
    return raw.startswith(_PROGRAM_STARTS) or evidence(raw) or message(raw)


def decoded(raw):
    """RAW as text, undecodable bytes replaced."""
    return raw.decode("utf-8", "replace")


def no_battery(reading):
    """A cycle reading of a phone without a battery the program could read:
    "B=0%,0.0C,0.000v", which no running phone's battery shows."""
    return reading["battery_pct"] == 0 and reading["battery_c"] == 0 and reading["battery_v"] == 0


def battery_number(raw):
    """A battery reading; None for nan and inf, which JSON cannot hold."""
    if raw.lstrip(b"-") in (b"nan", b"inf"):
        return None
    return float(raw)


# The fields of each line that decides a verdict, from its pattern's match;
# None where the match holds numbers the program cannot have written.

def word_failure(m):
    """WORD_FAILURE: (label, kind, phys, virt, value, intended), a kind of KINDS'."""
    label, kind, phys, virt, val, intended = m.groups()
    val, intended = value(val), value(intended)
    if val is None or intended is None:
        return None
    return label.decode("ascii"), KINDS[kind], address(phys), address(virt), val, intended


def table_failure(m):
    """TABLE_FAILURE: (label, phys, virt, value, intended)."""
    label, phys, virt, _, _, val, intended = m.groups()
    return label.decode("ascii"), address(phys), address(virt), int(val, 16), int(intended, 16)


def bounded(m):
    """BOUNDED: (label, failures not reported one by one, phys, virt)."""
    label, more, phys, virt = m.groups()
    more = int(more)
    if more >= 1 << 64:
        return None
    return label.decode("ascii"), more, address(phys), address(virt)


def checksum(m):
    """CHECKSUM: the table's label."""
    return m.group(1).decode("ascii")


def interrupt(m):
    """INTERRUPT: the signal's number."""
    return int(m.group(1), 16)


def cycle_reading(m):
    """CYCLE: {time, cycle, memsize_mb, errcnt, charger, battery_pct,
    battery_c, battery_v, online, clocks, temps}."""
    time, cycle, status, memsize, cycles, errcnt, temps = m.groups()
    numbers = [int32(v) for v in (cycle, memsize, cycles, errcnt)]
    temps = [int32(t) for t in TEMP.findall(temps)]
    if None in numbers or None in temps:
        return None
    cycle, memsize, _, errcnt = numbers
    power = POWER.match(status)
    if power is None and status.startswith(b"CHGR="):
        return None
    battery_pct = int32(power.group(2)) if power else None
    if power and battery_pct is None:
        return None
    cpu = CPU.search(status)
    return {"time": time.decode("ascii"), "cycle": cycle, "memsize_mb": memsize, "errcnt": errcnt,
            "charger": decoded(power.group(1)) if power else None,
            "battery_pct": battery_pct,
            "battery_c": battery_number(power.group(3)) if power else None,
            "battery_v": battery_number(power.group(4)) if power else None,
            "online": decoded(cpu.group(1)) if cpu else None, "clocks": decoded(cpu.group(2)) if cpu else None,
            "temps": temps}


def result(m):
    """RESULT: (word PASSED/FAILED/INCOMPLETE, cycles done, cycles asked or
    None without a limit, errcnt, MB, the note or None, the whole line, and
    of a timed run the seconds run and asked, else None and None)."""
    word, done, of, run_min, run_sec, asked_min, asked_sec, errcnt, mb, note = m.groups()
    numbers = [int32(v) if v is not None else 0 for v in (done, of, errcnt, mb)]
    if None in numbers:
        return None
    done, of_n, errcnt, mb = numbers
    run_s = asked_s = None
    if run_min is not None:
        run_s = int(run_min) * 60 + int(run_sec)
        asked_s = int(asked_min) * 60 + int(asked_sec)
        if max(run_s, asked_s) > INT32[1] or asked_s < 1:
            return None
    return (word.decode("ascii"), done, of_n if of is not None else None, errcnt, mb,
            decoded(note) if note is not None else None, decoded(m.group(0)), run_s, asked_s)


def minutes(seconds):
    """"30:05": a timed run's time as its result line writes it."""
    return f"{seconds // 60}:{seconds % 60:02d}"


RESULT_VERDICTS = {"PASSED": "PASS", "FAILED": "FAIL", "INCOMPLETE": "INCOMPLETE"}
