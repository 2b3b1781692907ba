"""The lines of a test log, one at a time: reading them in bounded pieces
and telling what each one is. Nothing here trusts a line to be whole: every
pattern is anchored at both ends, so a line cut short by a restart or a
power loss matches nothing and is counted as unreadable."""
import gzip
import re

# Longer than any line the program writes (the settings dump's values are
# cut at 1023 bytes); a longer one is read in pieces of this size and dropped.
MAX_LINE = 4096


def open_log(path):
    """A binary stream of the log; a gzip-compressed log is read through."""
    f = open(path, "rb")
    if f.read(2) == b"\x1f\x8b":
        f.close()
        return gzip.open(path, "rb")
    f.seek(0)
    return f


def read_lines(stream):
    """(line number, text or None) for every line; None for one that cannot
    be read: longer than MAX_LINE, not UTF-8, or holding control
    characters (a power loss often leaves blocks of NUL bytes). The last
    item's text has no newline when the file ends mid-line; `whole` tells."""
    number = 0
    while True:
        raw = stream.readline(MAX_LINE + 1)
        if not raw:
            return
        number += 1
        whole = raw.endswith(b"\n")
        if not whole and len(raw) > MAX_LINE:
            while raw and not raw.endswith(b"\n"):  # skip the rest of the long line
                raw = stream.readline(MAX_LINE + 1)
            yield number, None, True
            continue
        body = raw.rstrip(b"\n").rstrip(b"\r")
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is not None and _CONTROL.search(text):
            text = None
        yield number, text, whole


_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")

HEX = r"[0-9a-f]+"
# "0x%p" of an address: "0x0x1a2b" or "0x(nil)" (a lookup that failed, or address 0).
ADDR = r"0x(0x[0-9a-f]+|\(nil\))"

BANNER = re.compile(r"RAMCHECK Ver (\S+) (\S+)")
SETTINGS = re.compile(r"Phone Settings")
SERIAL = re.compile(r" *ro\.boot\.serialno=(.*)")
SETTING = re.compile(r"(/sys/[^=]+|/proc/cpuinfo)=(.*)")
SLOT = re.compile(rf"Slot 0x(\d+) Allocated={ADDR} \(virt {ADDR}\) ,Roundup to={ADDR} \(virt {ADDR}\), "
                  r"Running (\d+) loops")
CYCLE = re.compile(r"(\d{8}-\d\d:\d\d:\d\d) -- Test Cycle# *(-?\d+), settings \((.*), memsize=(-?\d+), "
                   r"cycles=(-?\d+), errcnt=(-?\d+)((?:, ts\d+=-?\d+)*)\)")
POWER = re.compile(r"CHGR=(\S+), B=(-?\d+)%,(-?[0-9.]+|-?nan|-?inf)C,(-?[0-9.]+|-?nan|-?inf)v")
CPU = re.compile(r"ON:(.*), ([0-9.]+Ghz(?::[0-9.]+Ghz)?), (.*)")
TEMP = re.compile(r", ts(\d+)=(-?\d+)")
WORD_FAILURE = re.compile(rf"-(\w+)-\t(addr bit stuck high|addr bit stuck low|addr bit stuck short|invert fill|fill)"
                          rf" failure at addr {ADDR} \(virt {ADDR}\) is 0x *({HEX}) \(intended 0x *({HEX})\)")
TABLE_FAILURE = re.compile(rf"-(\w+)-\tfill failure at addr {ADDR} \(virt {ADDR}, tbl 0x({HEX}) byte offset "
                           rf"0x({HEX})\) is 0x({HEX}) \(intended 0x({HEX})\)")
CHECKSUM = re.compile(rf"-ddrTableTest-(\w+)-\tchecksum fails\.  newCRC is 0x({HEX}) \(intended 0x({HEX})\)")
# After the first failing words of one test in one worker share and pass,
# one line counts the rest.
BOUNDED = re.compile(rf"-(\w+)-\t(\d+) more failures in this pass, last at addr {ADDR} \(virt {ADDR}\)")
INTERRUPT = re.compile(r"Ramcheck Interrupted - SIG=0x([0-9a-f]+)")
MESSAGES = [re.compile(p) for p in (
    r"Running\.\.\.", r"-?\d+ MB allocated in \d+ slots", r"Removed: \d+ slots", r".{1,40}: \d+ slots",
    r"Nothing tested: .*")]
# Why a run's pool stayed empty: "no meminfo", "<=128MB free", "alloc failed".
NOTHING_TESTED = re.compile(r"Nothing tested: (.*)")

KINDS = {"fill": "fill", "invert fill": "invert_fill", "addr bit stuck high": "stuck_high",
         "addr bit stuck low": "stuck_low", "addr bit stuck short": "stuck_short"}
ADDRESS_BUS_KINDS = ("stuck_high", "stuck_low", "stuck_short")


def address(text):
    """The number after the literal "0x": None for "(nil)"."""
    return None if text == "(nil)" else int(text, 16)


def message(text):
    return any(p.fullmatch(text) for p in MESSAGES)
