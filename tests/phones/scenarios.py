"""The scenarios both phones run, written once: the virtual phone
(virtual_phone.py, tools/phone) and the emulated phone (emulated_phone.py,
tools/emu) each run a row of SCENARIOS with their own tool and check it
with check() here; what only one phone can do (a fault of the preloaded
framebuffer, a gdbstub injection, a 16 KiB kernel, DRM) stays with it.

A row's value that differs between the phones (a cycle limit a slow
emulated cycle cannot reach, a fault only one tool makes) is a dict by
phone name ("virtual", "emulated"). Texts may name the phone's own facts:
{mb1} and {mb2} (one and two slots), {ram_info} (its /sys/ram/info) and
{power} (the key script's power key)."""
import dataclasses
import re

from ramlog import lines as L
from ramlog.places import FALLBACK_LOG

BANNER = "RAMCHECK Ver 4.1.0 5/20/2015"
FAREWELL = ["AU REVOIR!", "FAREWELL!", "AUF WIEDERSEHEN!", "GOODBYE!"]
USAGE = "usage: ramcheck_mode [CYCLES[:SLOTS]]"
# What the program refuses before it touches the phone: (label, argument, exit status).
BAD_ARGUMENTS = [("help", "--help", 0), ("word", "abc", 2), ("slots", "1:x", 2), ("empty", "", 2)]
BOOTED_PROPERTIES = ["ctl.stop thermal-engine", "ctl.start thermal-engine"]
NOT_BOOTED_PROPERTIES = ["ctl.stop thermal-engine", "ctl.stop thermal-com"]
CORE_CONTROL = "/sys/module/msm_thermal/core_control/enabled"
# Menu: Run, Auto-allocate, More memory, Less memory, Quit. Two More memory
# presses, then Run; power again once a cycle has passed. A key player
# cannot see when a press has been read, so each waits for the page to show
# the previous one (every drawn row is echoed on the console).
MENU_KEYS = ("wait-for THE MENU; vol-down; wait-for ->2)Auto; vol-down; wait-for ->3)More; {power}; "
             "wait-for : 1 slots; {power}; wait-for : 2 slots; vol-up; wait-for ->2)Auto; vol-up; "
             "wait-for ->1)Run; {power}; wait-for cycle: 1  errors:; {power}")
SIGTERM_AFTER_A_CYCLE = "wait-for cycle: 1  errors:; signal TERM"
SETPROP_FAILED = "Fail to run /system/bin/setprop: ctl.start thermal-engine: exit status 1"


@dataclasses.dataclass
class Scenario:
    args: list                  # the phone tool's options, the program's argument last
    ending: tuple               # ("exit", status) or ("restart", None)
    booted: bool
    start: tuple = None         # (cycles, slots[, budget s]) of the start line; None: no run lines checked
    result: str = None          # the result line, a regular expression
    cycles: list = ()           # cycle lines in the log, each with errcnt=0, and no failure line
    log: list = ()              # texts in the log
    console: list = ()          # texts on the console
    page: list = ()             # texts on the last page
    result_shown: bool = False  # the result line on the last page
    note: int = None            # the signal whose note comes right before the result line
    verdict: str = None         # the run report's verdict on the log
    log_place: str = None       # where the program kept its log
    within_a_cycle: bool = False  # a timed run: it ended within one cycle of its time


SCENARIOS = {
    "booted_run": Scenario(
        ["--booted", "2:1"], ("exit", 0), True, (2, 1), r"Test PASSED: 2 of 2 cycles, errcnt=0, {mb1} MB",
        cycles=[0, 1], log=["/sys/ram/info={ram_info}\n"], result_shown=True, verdict="PASS"),
    "not_booted_restart": Scenario(
        ["2:1"], ("restart", None), False, (2, 1), r"Test PASSED: 2 of 2 cycles, errcnt=0, {mb1} MB",
        cycles=[0, 1], verdict="PASS"),
    # A run without limit that the power key stops after a whole cycle passes.
    "key_session": Scenario(
        ["--booted", "--keys", MENU_KEYS], ("exit", 0), True, (0, 0),
        r"Test PASSED: [1-9]\d* cycles \(no limit\), errcnt=0, {mb2} MB",
        log=["{ram_info}: 1 slots\n", "{ram_info}: 2 slots\n", "Running...\n"],
        page=["(dbg)" + line for line in FAREWELL] + ["memsize: {mb2} MB"]),
    # An A/B phone: the log goes to /data/local/tmp and holds the whole run,
    # the interruption at its end included.
    "no_cache": Scenario(
        ["--no-cache", "--keys", SIGTERM_AFTER_A_CYCLE, "0:1"], ("restart", None), False, (0, 1),
        r"Test INCOMPLETE: [1-9]\d* cycles \(no limit\), errcnt=0, {mb1} MB, interrupted by SIGTERM",
        cycles=[0], console=[f"log_open: no writable /cache, log file: {FALLBACK_LOG}\n"], note=15,
        verdict="INCOMPLETE", log_place=FALLBACK_LOG),
    # Stopped before its last cycle: incomplete, in the exit status too. A
    # cycle of one slot takes milliseconds on the virtual phone: a limit far
    # beyond what the key script's press can take to arrive.
    "power_key_stop": Scenario(
        ["--booted", "--keys", {"virtual": "wait-for cycle: 1 of 1000; {power}",
                                "emulated": "wait-for cycle: 1 of 20; {power}"},
         {"virtual": "1000:1", "emulated": "20:1"}], ("exit", 3), True,
        {"virtual": (1000, 1), "emulated": (20, 1)},
        {"virtual": r"Test INCOMPLETE: [1-9]\d{0,2} of 1000 cycles, errcnt=0, {mb1} MB, stopped by the power key",
         "emulated": r"Test INCOMPLETE: ([1-9]|1\d) of 20 cycles, errcnt=0, {mb1} MB, stopped by the power key"},
        result_shown=True, verdict="INCOMPLETE"),
    # A booted phone's factory script sees a failure in the exit status, the
    # result line and the report's verdict.
    "fault": Scenario(
        ["--booted", {"virtual": ["--fault", "alias"], "emulated": ["--inject"]},
         {"virtual": "2:1", "emulated": "6:1"}],
        ("exit", 1), True, {"virtual": (2, 1), "emulated": (6, 1)},
        {"virtual": r"Test FAILED: 2 of 2 cycles, errcnt=2, {mb1} MB",
         "emulated": r"Test FAILED: 6 of 6 cycles, errcnt=[1-6], {mb1} MB"},
        result_shown=True, verdict="FAIL"),
    # The property tool fails to start the thermal service again: the result
    # line still says what the memory test found, the booted exit status 5
    # that the phone may be left without its thermal service, the report
    # INCOMPLETE.
    "thermal_service_fails": Scenario(
        ["--booted", "--prop", "fake.setprop.fail=ctl.start", "2:1"], ("exit", 5), True, (2, 1),
        r"Test PASSED: 2 of 2 cycles, errcnt=0, {mb1} MB", cycles=[0, 1],
        log=["Test PASSED: 2 of 2 cycles, errcnt=0, {mb1} MB\n" + SETPROP_FAILED + "\n"],
        console=[SETPROP_FAILED + "\n"], verdict="INCOMPLETE"),
    # A weak cell that loses its charge 0.4 s after its word's last write:
    # the thorough mode's retention pause (1 s) finds it, with the
    # retention test's label, and says so in the start line.
    "thorough_fault": Scenario(
        ["--booted", {"virtual": ["--fault", "fade"], "emulated": ["--inject", "--inject-fade", "0.4"]},
         "thorough:1:1"],
        ("exit", 1), True, (1, 1),
        {"virtual": r"Test FAILED: 1 of 1 cycles, errcnt=[12], {mb1} MB",
         "emulated": r"Test FAILED: 1 of 1 cycles, errcnt=[1-9]\d*, {mb1} MB"},
        log=[" mode=thorough\n", "\n-ddr_retention_test-\t"], verdict="FAIL"),
    # A run for a time instead of a cycle count: it passes with the cycles it
    # managed, ending with the first whole cycle past its time, its time
    # left shown where the cycle limit would stand.
    "timed_run": Scenario(
        ["--booted", {"virtual": "time:0.1:1", "emulated": "time:0.25:1"}], ("exit", 0), True,
        {"virtual": (0, 1, 6), "emulated": (0, 1, 15)},
        {"virtual": r"Test PASSED: [1-9]\d* cycles in 0:0[6-9] of 0:06, errcnt=0, {mb1} MB",
         "emulated": r"Test PASSED: [1-9]\d* cycles in 0:(1[5-9]|[2-4]\d) of 0:15, errcnt=0, {mb1} MB"},
        page=[" left 0:00  errors:0"], result_shown=True, verdict="PASS", within_a_cycle=True),
    # Stopped by the power key before its time: incomplete, whatever it managed.
    "timed_power_key_stop": Scenario(
        ["--booted", "--keys", "wait-for cycle: 1 left; {power}", "time:10:1"], ("exit", 3), True, (0, 1, 600),
        r"Test INCOMPLETE: [1-9]\d* cycles in \d:\d\d of 10:00, errcnt=0, {mb1} MB, stopped by the power key",
        result_shown=True, verdict="INCOMPLETE"),
}


def row_text(line, cols=45):
    """LINE as a message row of COLS columns shows it (docs/screen.md): cut
    at the row's end, but a word holding a digit that the end would cut is
    left out, with the blanks before it."""
    if len(line) <= cols or line[cols] == " ":
        return line[:cols]
    word = line.rfind(" ", 0, cols) + 1
    if word == 0 or not any(c.isdigit() for c in line[word:].split(" ", 1)[0]):
        return line[:cols]
    return line[:word].rstrip(" ")


def fill(text, **facts):
    """TEXT with the {NAME}s of FACTS filled in (a regular expression's braces left alone)."""
    return re.sub(r"\{(\w+)\}", lambda m: str(facts[m.group(1)]) if m.group(1) in facts else m.group(0), text)


def pick(value, phone):
    """A row's value for PHONE."""
    return value.get(phone.name) if isinstance(value, dict) else value


def args_of(name, phone, power=None):
    """The tool's options for scenario NAME on PHONE; POWER: another power key."""
    out = []
    for a in SCENARIOS[name].args:
        a = pick(a, phone)
        out += [fill(x, power=power or phone.power) for x in (a if isinstance(a, list) else [a])]
    return out


class Run:
    """A finished run on a phone, its checks collected as failures. Each
    phone says where its facts are (its tool's summary differs)."""

    def __init__(self, out):
        self.out = out
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)

    def expect_equal(self, got, want, what):
        self.check(got == want, f"{what}: got {got!r}, want {want!r}")

    def expect_in(self, needle, text, what):
        self.check(needle in text, f"{what}: {needle!r} not found")


START_LINE = re.compile(r"^Test START: cycles=(\d+) slots=(\d+) page=(\d+) ram=(\d+)MB build=(\S+)"
                        r"((?: [a-z_]+=\S+)*)$", re.M)
RESULT_LINE = re.compile(r"^Test (?:PASSED|FAILED|INCOMPLETE): .*$", re.M)


def check_run_lines(run, log, console_text, start, result):
    """The run's start line (cycles, slots, build) and its result line (a
    regular expression), each once, whole in the log and on the console.
    Returns the start line's page size and RAM, for the phone's own check,
    or None, and the result line, or ""."""
    starts = START_LINE.findall(log)

    def asked(c, s, fields):
        budget = re.search(r" budget=(\d+)s", fields)
        return (int(c), int(s)) + ((int(budget.group(1)) if budget else None,) if len(start) > 2 else ())

    run.expect_equal([asked(c, s, fields) for c, s, _, _, _, fields in starts], [tuple(start)],
                     "the start line's cycles, slots and budget")
    page_ram = None
    if starts:
        _, _, page, ram, build, _ = starts[0]
        run.check(re.fullmatch(r"[0-9a-f]{7,40}(-dirty)?|unknown", build), f"the build identifier: {build!r}")
        page_ram = (int(page), int(ram))
    results = RESULT_LINE.findall(log)
    run.check(len(results) == 1 and re.fullmatch(result, results[0]),
              f"one result line matching {result!r} in the log: {results}")
    if results:
        run.expect_in(results[0] + "\n", console_text, "the result line on the console")
    return page_ram, (results[0] if results else "")


def expect_cycles(run, log, cycles):
    """The banner and the settings dump, a cycle line with errcnt 0 for each
    of CYCLES, and no failure line."""
    run.expect_in(BANNER + "\nPhone Settings\n", log, "banner and settings dump in the log")
    found = {}
    for raw in log.encode().split(b"\n"):
        m = L.CYCLE.fullmatch(raw)
        reading = L.cycle_reading(m) if m else None
        if reading:
            found[reading["cycle"]] = (reading["errcnt"], raw.decode())
    for n in cycles:
        errcnt, text = found.get(n, (None, ""))
        run.check(errcnt == 0 and f" -- Test Cycle#{n:5d}, settings (" in text,
                  f"cycle line {n} with errcnt=0 in the log: {text!r}")
    failures = [line for line in log.split("\n") if line.startswith(L.FAILURE_HEADS)]
    run.check(not failures, f"no failure line in the log: {failures[:3]}")


def below_the_screen(rows, console, line):
    """The page moves down a row with every cycle and its rows below the
    screen's last are not shown: true when the last frame's ROWS end in page
    content and the last page drawn (its "printing" echo on the CONSOLE)
    held LINE's row below them."""
    drawn = console[console.rfind("printing RAMCHECK Ver"):]
    return bool(rows and rows[-1].strip() and line and f"printing {row_text(line)}\n" in drawn)


TIMED = re.compile(r"Test \w+: (\d+) cycles in (\d+):(\d\d) of (\d+):(\d\d), ")


def expect_within_a_cycle(run, line):
    """A timed run's result line: its time reached, and passed by no more
    than one cycle (the run's time a cycle, and a second of rounding)."""
    m = TIMED.match(line)
    run.check(m, f"a timed result line: {line!r}")
    if m:
        cycles, ran, asked = int(m.group(1)), int(m.group(2)) * 60 + int(m.group(3)), int(m.group(4)) * 60 + int(
            m.group(5))
        run.check(cycles > 0 and asked <= ran <= asked + ran / cycles + 1,
                  f"ended within one cycle of its time: {cycles} cycles in {ran} s of {asked} s")


def expect_nothing_beside_the_page(run, page):
    """Every row of the last page's screen that is not the page is blank:
    the page moves between frames, and no row of an earlier one may stay."""
    rows = page.split("\n")
    banner = next((i for i, row in enumerate(rows) if row.startswith("RAMCHECK Ver")), None)
    if banner is None:
        return
    stale = [row.strip() for row in rows[:max(banner - 2, 0)] if row.strip()]
    run.check(not stale, f"rows of an earlier page above the last page: {stale}")


def check(name, phone, run):
    """Checks RUN, scenario NAME on PHONE; returns the result line, or ""."""
    sc = SCENARIOS[name]
    facts = {"mb1": phone.slot_mb, "mb2": 2 * phone.slot_mb, "ram_info": phone.ram_info}
    phone.expect_ending(run, sc.ending, sc.booted)
    if sc.booted:
        run.expect_equal(run.properties(), BOOTED_PROPERTIES, "property requests")
        run.expect_equal(run.written(CORE_CONTROL), phone.file_value("1"), "core control handed back")
    else:
        run.expect_equal(run.properties(), NOT_BOOTED_PROPERTIES, "property requests")
        run.expect_equal(run.written(CORE_CONTROL), phone.file_value("0"), "core control stays off before the restart")
    log = run.log()
    line = ""
    if pick(sc.start, phone):
        line = phone.expect_run_lines(run, pick(sc.start, phone), fill(pick(sc.result, phone), **facts))
    if sc.cycles:
        expect_cycles(run, log, sc.cycles)
    for text in sc.log:
        run.expect_in(fill(text, **facts), log, "the log")
    for text in sc.console:
        run.expect_in(fill(text, **facts), run.console(), "the console")
    page = run.page()
    expect_nothing_beside_the_page(run, page)
    for text in sc.page:
        run.expect_in(fill(text, **facts), page, "the last page")
    if sc.result_shown:
        phone.expect_result_shown(run, line)
    if sc.note:
        run.expect_in(f"Ramcheck Interrupted - SIG=0x{sc.note:x}\n\n{line}\n", log, "the note, then the result line")
    if sc.verdict:
        phone.expect_verdict(run, sc.verdict)
    if sc.log_place:
        run.expect_equal(run.log_place(), sc.log_place, "log place")
    if sc.within_a_cycle:
        expect_within_a_cycle(run, line)
    return line
