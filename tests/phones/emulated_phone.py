#!/usr/bin/env python3
"""Whole-program scenarios on the emulated phone (tools/emu/emu): the shipped
static ARM binaries under a real arm64 kernel, each scenario one boot: the
scenarios both phones run (scenarios.py), each with what only this phone
shows, and cases of its own.

usage: emulated_phone.py CASE --build DIR --armhf BINARY --out DIR
DIR is an arm64 phone build tree (ramcheck_mode/ramcheck_mode, cobalt/cobalt).
Each case checks what an engineer would look at: how the run ended, the
property requests, the files written, the log, the last frame's text, and
for the fault injections the failure lines' addresses.
"""
import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
EMU = os.path.join(PROJECT, "tools", "emu", "emu")
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

import scenarios  # noqa: E402
from ramlog import lines as L  # noqa: E402
from scenarios import BANNER, BOOTED_PROPERTIES as STOP_START, FAREWELL  # noqa: E402
from vphone import summary as vphone_summary  # noqa: E402


class Run(scenarios.Run):
    """A run's summary and output files."""

    def __init__(self, out, status):
        super().__init__(out)
        self.status = status
        with open(os.path.join(out, "summary.json")) as f:
            self.summary = json.load(f)

    @property
    def ending(self):
        return self.summary["ended"]

    def text(self, name):
        try:
            with open(os.path.join(self.out, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def frame(self):
        """The text of the last frame that shows the page."""
        return "\n".join(self.summary["last_page_text"])

    page = frame

    def log(self):
        return self.text("ramcheck.log")

    def console(self):
        return self.text("console.txt")

    def properties(self):
        return self.summary["properties_set"]

    def added(self):
        return dict(self.summary["added_files_written"])

    def written(self, path):
        return self.added().get(path)

    def log_place(self):
        return self.summary["log"]

    def report_on(self, name):
        """The run report's verdict on a log in the output folder."""
        return vphone_summary.run_report(os.path.join(self.out, name))

    def ended_with(self, status):
        """A booted run's exit status, and the summary saying what it means."""
        self.expect_equal((self.ending.get("kind"), self.ending.get("exit_status")), ("exit", status), "ending")
        meaning = re.escape(meaning_of(status))
        said = re.search(rf"^  ended:      exit status {status} \({meaning}\), then power-off",
                         self.text("summary.txt"), re.M)
        self.check(said, f"the summary's meaning of exit status {status}")


# What the summary must say each exit status of the program means, written
# out here so that a wrong word in the summary's own table shows.
MEANINGS = {0: "the run passed, or no run was started", 1: "the run failed", 2: "usage error",
            3: "the run was incomplete", 4: "the restart request was refused",
            5: "the property tool failed to stop or start a thermal service; the result line says what the memory "
               "test found", 255: "start-up failure"}


def meaning_of(status):
    """What the summary says an exit status of the program means."""
    return MEANINGS.get(status, f"the signal's number: ended by signal {status} through the handler")


class Emulated:
    """The emulated phone as the scenarios see it: its kernel's page size, RAM
    a little under what the guest was given, slots of 28 MB, added files
    read back without their newline."""
    name = "emulated"
    slot_mb = 28
    ram_info = "QEMU virt 1024MB"
    power = "qemu-power"

    @staticmethod
    def file_value(text):
        return text

    @staticmethod
    def expect_ending(run, ending, booted):
        if ending[0] == "exit":
            run.ended_with(ending[1])
            if booted:
                expect_cores_back(run)  # the property requests and core control: the scenario's own checks
        else:
            run.expect_equal(run.ending.get("kind"), ending[0], "ending")

    @staticmethod
    def expect_run_lines(run, start, result):
        return expect_run_lines(run, start, result)

    @staticmethod
    def expect_result_shown(run, line):
        expect_result_shown(run, line)

    @staticmethod
    def expect_verdict(run, verdict):
        expect_verdict(run, verdict)


def scenario(name, out, *args, power=None, **kw):
    """Runs the scenario NAME of the table, ARGS first, and checks it."""
    run = emu(out, *args, *scenarios.args_of(name, Emulated, power), **kw)
    return run, scenarios.check(name, Emulated, run)


def emu(out, *args, program=None, timeout=240):
    cmd = [sys.executable, EMU, "-q", "--out", out, "--timeout", str(timeout), "--program", program or ARGS.program,
           *args]
    status = subprocess.run(cmd).returncode
    if not os.path.exists(os.path.join(out, "summary.json")):
        print(f"emu ended with status {status} and no summary: {' '.join(cmd)}")
        sys.exit(1)
    return Run(out, status)


def expect_cycles(run, cycles):
    scenarios.expect_cycles(run, run.log(), cycles)


def expect_run_lines(run, start, result):
    """scenarios.check_run_lines on the guest: its page size, and RAM a little
    under what the guest was given."""
    page_ram, line = scenarios.check_run_lines(run, run.log(), run.console(), start, result)
    if page_ram:
        page, ram = page_ram
        guest = run.summary["run"]
        run.expect_equal(page, guest["page_kib"] * 1024, "the start line's page size")
        run.check(guest["ram_mb"] * 3 // 4 < ram < guest["ram_mb"], f"the start line's RAM: {ram} MB")
    return line


def expect_result_shown(run, line):
    """The result line on the last page, as far as a row of the page holds
    it (45 characters on the 720-pixel screen, never a number cut short), or
    drawn below the screen's last row, where a page that stands low puts it."""
    rows = [row.strip() for row in run.summary["last_page_text"]]
    shown = min(len(scenarios.row_text(line)), 40)
    run.check(line and (any(len(row) >= shown and line.startswith(row) for row in rows)
                        or scenarios.below_the_screen(run.summary["last_page_text"], run.console(), line)),
              f"the result on the last page: {line!r}")


def expect_booted_exit(run, status=0):
    run.ended_with(status)
    run.expect_equal(run.summary["properties_set"], STOP_START, "property requests")
    run.expect_equal(run.added().get("/sys/module/msm_thermal/core_control/enabled"), "1",
                     "core control handed back")
    expect_cores_back(run)


def expect_cores_back(run):
    # The upper half of the cores started offline; the kernel's own hotplug
    # has them back.
    run.expect_in("/sys/devices/system/cpu/online = 0\n", "\n".join(run.summary["kernel_files_before"]) + "\n",
                  "cpu1 offline before the run")
    run.expect_in("/sys/devices/system/cpu/online = 0-1", "\n".join(run.summary["kernel_files_after"]),
                  "every core online after the run")


def not_booted_restarts(out):
    run, _ = scenario("not_booted_restart", out)
    # The restart ends the machine at once; the frame keeper has the screen
    # dumped before the request goes through.
    run.expect_in(BANNER, run.frame(), "the page in the last frame")
    run.expect_in("cycle: 2 of 2  errors:0", run.frame(), "the last cycle in the last frame")
    return run


def booted_exits(out):
    # A clean run on a booted phone: PASSED and exit status 0.
    run, _ = scenario("booted_run", out)
    run.expect_in("fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len=7372800",
                  run.console(), "the kernel's framebuffer")
    run.expect_in("/sys/class/leds/lcd-backlight/brightness = 1", "\n".join(run.summary["kernel_files_after"]),
                  "the real LED switched on")
    return run


def key_session(out, power=None, args=()):
    run, _ = scenario("key_session", out, *args, power=power)
    return run


def unknown_key_device(out):
    # No name-matched device at all: the uinput device is found by its keys.
    run = key_session(out, power="power", args=["--key-name", "emu-buttons", "--no-power-key"])
    run.expect_in("Found device /dev/input/event0=emu-buttons\n", run.console(), "the device found by its keys")
    return run


def armhf(out):
    run = emu(out, "--booted", "2:1", program=ARGS.armhf)
    expect_booted_exit(run)
    expect_cycles(run, [0, 1])
    expect_run_lines(run, (2, 1), r"Test PASSED: 2 of 2 cycles, errcnt=0, 28 MB")
    return run


def kernel_16k(out):
    # A crash mid-run on a booted phone: the handler's note and result line,
    # thermal control handed back, the signal's number as exit status, and
    # the report's FAIL (a RAM tester's crash is never a pass).
    run = emu(out, "--kernel", "16k", "--booted", "--keys", "wait-for cycle: 1 of 20; signal SEGV", "20:1")
    expect_booted_exit(run, 11)
    expect_cycles(run, [0])
    run.expect_equal(run.summary["run"]["page_kib"], 16, "page size")
    run.expect_in("PAGE_SIZE=16384\n", run.text("console.txt"), "the kernel's page size")
    line = expect_run_lines(run, (20, 1), r"Test FAILED: ([1-9]|1\d) of 20 cycles, errcnt=0, 28 MB, crashed by SIGSEGV")
    run.expect_in(f"Ramcheck Interrupted - SIG=0xb\n\n{line}\n", run.text("ramcheck.log"), "the note, then the result")
    expect_verdict(run, "FAIL")
    return run


def expect_fault_found(run, above_4g=False):
    """Every failure line names the injected word."""
    f = run.summary.get("fault_injection", {})
    run.expect_equal(f.get("problems"), [], "fault check")
    run.check(f.get("writes", 0) > 0, "at least one injected write")
    target = f.get("target") or {}
    if above_4g:
        run.check(target.get("phys", 0) >= 1 << 32, f"word above 4 GiB: {target}")
    run.expect_equal(run.status, 0, "emu's exit status")


def fault(out, *args, above_4g=False):
    """The table's fault, injected through the gdbstub: its exit status,
    result line and verdict."""
    run, _ = scenario("fault", out, *args)
    expect_fault_found(run, above_4g)
    return run


def fault_4k(out):
    return fault(out)


def fault_16k(out):
    return fault(out, "--kernel", "16k")


def fault_above_4g(out):
    return fault(out, "--ram", "4608", "--inject-above-4g", above_4g=True)


def clean_run(out):
    # Most of the guest's RAM, several cycles, no injection: not one failure.
    run = emu(out, "--booted", "--frame-interval", "5", "3:0")
    expect_booted_exit(run)
    expect_cycles(run, [0, 2])  # every tenth cycle and the last
    failures = [line for line in run.console().split("\n") if line.startswith(L.FAILURE_HEADS)]
    run.check(not failures, f"no failure line on the console: {failures[:3]}")
    m = re.search(r"(\d+) MB allocated in (\d+) slots", run.text("console.txt"))
    run.check(m and int(m.group(1)) >= 600, f"most of the 1024 MB tested: {m and m.group(0)}")
    expect_run_lines(run, (3, 0), rf"Test PASSED: 3 of 3 cycles, errcnt=0, {m.group(1) if m else '?'} MB")
    return run


def package_lines(text):
    return sum(1 for line in text.splitlines() if line)


def cobalt_once(out):
    run = emu(out, program=ARGS.cobalt)
    run.expect_equal(run.ending.get("exit_status"), 0, "exit status")
    copies = run.summary["cobalt"]["copies"]
    run.expect_equal(len(copies), 1, "copies")
    # The list, and the line end cobalt adds.
    run.check(copies and copies[0].startswith("com.example.dialer ") and package_lines(copies[0]) == 2
              and copies[0].endswith("3003,1028\n\n"), f"the list copied: {copies}")
    run.check(any(re.fullmatch(r"cobalt: sending \d+ bytes to kernel\.\.\.", line)
                  for line in run.summary["cobalt"]["kernel_log"]), "the message in the guest's kernel log")
    return run


def cobalt_watch(out):
    run = emu(out, "--cobalt-watch", program=ARGS.cobalt)
    copies = run.summary["cobalt"]["copies"]
    run.expect_equal([package_lines(c) for c in copies], [2, 3, 1], "a copy per replacement")
    run.expect_equal(run.text("share/root/proc/fs/wrenfs/packages"), copies[-1] if copies else None,
                     "the control file holds the last copy only")
    run.expect_equal(sum("updating packages list" in line for line in run.summary["cobalt"]["kernel_log"]), 3,
                     "kernel log lines")
    return run


def drm_only(out):
    # No framebuffer emulation: the page goes out through mode setting. The
    # power key stops the run before its last cycle: incomplete, exit 3.
    run, _ = scenario("power_key_stop", out, "--no-fbdev")
    console = run.console()
    run.check(re.search(r"^drm_open: /dev/dri/card0 w: 720, h: 1280, pitch: 2880 connector: \d+ crtc: \d+$",
                        console, re.M), "drm_open line")
    run.check("fb_open:" not in console, "no framebuffer opened")
    # The page leaves the screen with the program's display, just after the
    # farewell is drawn: the frame keeper has the screen dumped first.
    page = run.frame()
    run.expect_in(BANNER, page, "the page in QEMU's screen dump")
    run.expect_in("ON:0-1, 1.2Ghz, inter", page, "the status lines in QEMU's screen dump")
    run.expect_in("->1)Run(Auto)/Stop RAM test", page, "the menu in QEMU's screen dump")
    for farewell in FAREWELL:
        run.expect_in("(dbg)" + farewell, page, "the farewell on the last page")
    return run


def no_cache(out):
    run, _ = scenario("no_cache", out)
    return run


def thermal_service_fails(out):
    run, _ = scenario("thermal_service_fails", out)
    return run


def refused_starts(out):
    """What the program refuses, on a booted phone without /cache whose
    /data/local/tmp the adb shell user can write: four arguments it cannot
    read (before it touches anything: no property request, no oom_adj, no
    file written, no log, nothing drawn; exit 2, 0 for --help); a FIFO at
    the log's path at start-up ("Fail to open log file", exit 255, at once,
    not waiting for a reader); and the log replaced by a FIFO during a run,
    then SIGTERM: the handler does not wait in its open, hands thermal
    control back and exits with the signal's number."""
    bad = [(arg, status) for _, arg, status in scenarios.BAD_ARGUMENTS]
    args = [f"--pre-run={arg}" for arg, _ in bad] + ["--pre-run-fifo-log", "1:1"]
    run = emu(out, "--booted", "--no-cache", "--local-tmp", *args,
              "--keys", "wait-for cycle: 1  errors:; fifo-log; signal TERM", "0:1", timeout=150)
    pre = run.summary["pre_runs"]
    run.expect_equal([p["exit_status"] for p in pre], [status for _, status in bad] + [255], "exit statuses")
    for p in pre:
        label = f"{p['arg']!r}" + (" with a FIFO at the log's path" if p["fifo_log"] else "")
        run.expect_equal(p["frames_with_text"], 0, f"{label}: frames with the program's text")
        if p["fifo_log"]:
            run.expect_in("Fail to open log file: /data/local/tmp/ramcheck.log\n", p["console"], f"{label}: console")
            run.expect_equal(p["logs"], ["/data/local/tmp/ramcheck.log: fifo"], f"{label}: the FIFO left alone")
            run.check(not [r for r in p["requests"] if r.startswith("set ")], f"{label}: no property set")
            continue
        run.check(p["console"].startswith(scenarios.USAGE) and p["console"].count("\n") == 1,
                  f"{label}: one usage line: {p['console'][:300]!r}")
        run.expect_equal(p["requests"], [], f"{label}: property requests")
        run.expect_equal(p["files_changed"], [], f"{label}: added files changed")
        run.expect_equal(p["logs"], [], f"{label}: files at the log's paths")
        run.expect_equal(p["oom_adj_at_exit"], "0", f"{label}: oom_adj")
        run.expect_in("/sys/devices/system/cpu/online = 0", p["kernel_files_after"], f"{label}: cores")
    # The run: thermal control handed back though the handler found a FIFO.
    expect_booted_exit(run, 15)
    console = run.text("console.txt")
    run.check(re.search(r"^Ramcheck Interrupted - SIG=0xf\n\nTest INCOMPLETE: [1-9]\d* cycles \(no limit\), "
                        r"errcnt=0, 28 MB, interrupted by SIGTERM$", console, re.M),
              "the note and the result line on the console")
    run.expect_equal(run.summary["local_tmp"], ["/data/local/tmp/ramcheck.log: fifo",
                                                "/data/local/tmp/ramcheck.log.replaced: regular file"],
                     "the FIFO at the log's path, the run's log moved aside")
    # The run's own log, moved aside, never reads as a pass.
    moved = run.report_on("share/root/data/local/tmp/ramcheck.log.replaced")
    run.expect_equal(moved and moved["verdict"], "INCOMPLETE", f"the report on the moved log: {moved}")
    return run


# Keys on a real kernel's input devices: each device taken once, only key
# devices taken, every queued record read between cycles, a busy device
# that cannot hide the key device.
FOUND_DEVICE = re.compile(r"^Found device (/dev/input/event\d+)=(.*)$", re.M)
MENU_ROW = re.compile(r"^printing ->(\d)\)", re.M)
CYCLE_ROW = re.compile(r"^printing cycle: (\d+)  errors:", re.M)


def menu_positions(console):
    """The highlighted menu entries in the order the pages showed them,
    repeats dropped."""
    seen = []
    for m in MENU_ROW.finditer(console):
        if not seen or seen[-1] != int(m.group(1)):
            seen.append(int(m.group(1)))
    return seen


def expect_stopped_by_power(run):
    run.ended_with(0)  # without limit, after a whole cycle: a pass
    run.expect_equal(run.summary["properties_set"], STOP_START, "property requests")
    run.expect_in("printing (dbg)GOODBYE!", run.text("console.txt"), "the farewell drawn")


def keys_taken_once(out):
    # QEMU's key and the uinput device, both "gpio-keys", each found by name
    # only. A pause after each press lets every page be drawn, so a press
    # acted on twice (a device taken twice) shows as a skipped menu entry.
    script = ("wait-for THE MENU; vol-down; wait 1s; vol-down; wait 1s; qemu-power; wait 2s; power; wait 2s; "
              "vol-up; wait 1s; vol-up; wait 1s; power; wait-for cycle: 1  errors:; wait 1s; qemu-power")
    run = emu(out, "--booted", "--keys", script)
    expect_stopped_by_power(run)
    console = run.text("console.txt")
    run.expect_equal(FOUND_DEVICE.findall(console),
                     [("/dev/input/event0", "gpio-keys"), ("/dev/input/event1", "gpio-keys")], "devices found")
    run.expect_equal(menu_positions(console), [1, 2, 3, 2, 1], "menu positions, one step per press")
    log = run.text("ramcheck.log")
    run.expect_in("2 slots\n", log, "one slot per More memory press")
    run.check("3 slots" not in log, "no third slot")
    run.expect_in("Running...\n", log, "run started")
    run.expect_in("memsize: 56 MB", run.frame(), "two slots in the last frame")
    return run


def busy_key_devices(out):
    # Ahead of the key device (found by its keys, no name matches): a sensor
    # that reports the menu keys and moves at 2 kHz, a keyboard with KEY_A
    # only, a touch screen. Two volume presses and a power press, queued
    # during one cycle, stop the run after that cycle.
    run = emu(out, "--booted", "--key-name", "emu-buttons", "--no-power-key", "--extra-input", "busy",
              "--extra-input", "keyboard", "--extra-input", "touch",
              "--keys", "wait-for cycle: 1  errors:; vol-down; vol-down; power", "0:1")
    expect_stopped_by_power(run)
    console = run.text("console.txt")
    run.expect_equal([name for _, name in FOUND_DEVICE.findall(console)], ["emu-busy-sensor", "emu-buttons"],
                     "devices found: the busy one and the key device, not the keyboard or the touch screen")
    cycles = [int(n) for n in CYCLE_ROW.findall(console)]
    run.check(cycles and cycles[-1] <= 3, f"stopped in the cycle after the first: last page at cycle {cycles[-1:]}")
    return run


# --- The pool on a kernel with a large reserve, the last frame, the verdict ---

def expect_verdict(run, verdict):
    """The run report's verdict on the log, and the summary ending with it."""
    report = run.summary.get("report") or {}
    run.expect_equal(report.get("verdict"), verdict, "the run report's verdict")
    tail = [line for line in run.text("summary.txt").splitlines() if not line.startswith("  analysis:")][-1:]
    run.check(tail and tail[0].startswith(f"  verdict:    {verdict}: "), f"the summary ends with the verdict: {tail}")


def auto_pool(out, ram_mb, timeout=240):
    """1:0 on the 16 KiB kernel, whose reserve (min_free_kbytes) is about 5 %
    of RAM: a pool filled to a fixed 128 MB deadlocked it ("Kernel panic -
    not syncing: System is deadlocked on memory")."""
    run = emu(out, "--kernel", "16k", "--ram", str(ram_mb), "--booted", "--frame-interval", "5", "1:0",
              timeout=timeout)
    run.check(run.ending.get("kind") != "panic", "no kernel panic")
    expect_booted_exit(run)
    expect_cycles(run, [0])
    m = re.search(r"(\d+) MB allocated in (\d+) slots", run.text("console.txt"))
    run.check(m and int(m.group(1)) >= ram_mb * 3 // 4, f"most of the {ram_mb} MB tested: {m and m.group(0)}")
    expect_run_lines(run, (1, 0), rf"Test PASSED: 1 of 1 cycles, errcnt=0, {m.group(1) if m else '?'} MB")
    before = dict(line.split(" = ", 1) for line in run.summary["kernel_files_before"])
    reserve_kb = int(before.get("/proc/sys/vm/min_free_kbytes", "0"))
    run.check(reserve_kb > 64 * 1024, f"a large reserve: min_free_kbytes {reserve_kb}")
    # The kernel reclaims up to its high watermark, about 1.5 times the reserve.
    low = run.summary.get("memory_low") or {}
    run.check(low.get("free_kb", 0) > reserve_kb * 3 // 2 and low.get("available_kb", 0) > 0,
              f"the kernel's reserve left free with the pool full: {low}")
    expect_verdict(run, "PASS")
    return run


def kernel_16k_auto(out):
    return auto_pool(out, 2048)


def kernel_16k_auto_4608(out):
    # Slow under TCG (about 4 GB in one cycle): its own CTest label and
    # time-out (tests/emu/CMakeLists.txt).
    return auto_pool(out, 4608, timeout=540)


def drm_last_cycle(out):
    # DRM only, 2 cycles: the program releases the display right after its
    # last frame, within the screen-dump period; the frame keeper has the
    # screen dumped first, so the last page is that frame.
    run = emu(out, "--no-fbdev", "--booted", "2:1")
    expect_booted_exit(run)
    run.expect_in("cycle: 2 of 2  errors:0", run.frame(), "the last cycle on the last page")
    line = expect_run_lines(run, (2, 1), r"Test PASSED: 2 of 2 cycles, errcnt=0, 28 MB")
    expect_result_shown(run, line)
    run.expect_in("display release: screen dumped", run.text("share/guest/last-frame.log"),
                  "the screen dumped at the display's release")
    expect_verdict(run, "PASS")
    return run


CASES = {f.__name__: f for f in (not_booted_restarts, booted_exits, key_session, unknown_key_device, armhf,
                                 kernel_16k, fault_4k, fault_16k, fault_above_4g, clean_run, cobalt_once,
                                 cobalt_watch, drm_only, no_cache, refused_starts, keys_taken_once,
                                 busy_key_devices, kernel_16k_auto, kernel_16k_auto_4608, drm_last_cycle,
                                 thermal_service_fails)}


# --- The thorough mode on a real kernel ---

def thorough_fade(out):
    """A weak cell at a known physical address, which clears once its word
    has held one value for 0.4 s: the thorough mode's retention test (a pause
    of 1 s between fill and check) names exactly that word, and the run
    fails. The default pass rewrites every word long before; what the
    thorough run's slower tests see of it under TCG may vary, so only the
    retention test's report is required."""
    run, _ = scenario("thorough_fault", out)
    expect_fault_found(run)
    log = run.log()
    run.check(re.search(r"^Test START: .* mode=thorough$", log, re.M), "the mode in the start line")
    return run


CASES[thorough_fade.__name__] = thorough_fade


# --- The hammer test, on the arm64 kernel only ---

HAMMER_LINE = re.compile(r"^Hammer: (\d+) rows hammered, (\d+) skipped \(memory within 1024 KiB of an aggressor not "
                         r"the pool's\), (\d+\.\d) s$", re.M)


def hammer_clean(out):
    """The hammer test over two slots with real frame numbers: the start
    line's mode, rows hammered (and how many skipped) said on the console
    and in the log, no failure line, a passing run and report. QEMU's memory
    has no disturbance to find: what this shows is that the loop runs on a
    real kernel and reports nothing false."""
    run = emu(out, "--booted", "hammer:1:2", timeout=400)
    expect_booted_exit(run)
    console, log = run.console(), run.log()
    run.check(re.search(r"^Test START: .* mode=hammer$", log, re.M), "the mode in the start line")
    m = HAMMER_LINE.search(console)
    run.check(m and int(m.group(1)) > 0, f"rows hammered: {m and m.group(0)}")
    run.check(m and HAMMER_LINE.search(log) and HAMMER_LINE.search(log).group(0) == m.group(0),
              "the same line in the log")
    failures = [line for line in console.split("\n") if line.startswith(L.FAILURE_HEADS)]
    run.check(not failures, f"no failure line: {failures[:3]}")
    expect_run_lines(run, (1, 2), r"Test PASSED: 1 of 1 cycles, errcnt=0, 56 MB")
    expect_verdict(run, "PASS")
    return run


def hammer_refused_armhf(out):
    """32-bit ARM gives user programs no cache flush: the armhf build refuses
    the hammer test before it touches the phone (exit 2, one line saying
    why); a default run after it passes."""
    run = emu(out, "--booted", "--pre-run=hammer:1:1", "1:1", program=ARGS.armhf)
    pre = run.summary["pre_runs"]
    run.expect_equal([p["exit_status"] for p in pre], [2], "exit status")
    run.expect_equal(pre[0]["console"] if pre else None,
                     "ramcheck_mode: the hammer test is refused: 32-bit ARM gives user programs no instruction "
                     "to flush a cache line\n", "the refusal")
    run.expect_equal(pre[0]["requests"] if pre else None, [], "property requests")
    run.expect_equal(pre[0]["files_changed"] if pre else None, [], "added files changed")
    expect_booted_exit(run)
    expect_run_lines(run, (1, 1), r"Test PASSED: 1 of 1 cycles, errcnt=0, 28 MB")
    return run


CASES.update({f.__name__: f for f in (hammer_clean, hammer_refused_armhf)})


# --- A run for a time ---

def timed_run(out):
    """A run for 15 s ends within one cycle of its time (the scenario's
    check), though the guest's wall clock is stepped back an hour after the
    first cycle and forward two once less than 10 s are left, as network
    time steps a phone's: the time is the monotonic clock's. Says what it
    measured. (Frames follow the page's 1 s tick, and a cycle takes less:
    a later cycle's number may never be drawn, a second of time left is.)"""
    run, line = scenario("timed_run", out, "--keys", "wait-for cycle: 1 left; clock -3600; wait-for left 0:0; "
                         "clock 7200")
    keys = run.text(os.path.join("share", "guest", "keys.log"))
    for step in ("-3600", "7200"):
        run.expect_in(f"the wall clock stepped by {step} s\n", keys, "the key script's clock step")
    m = scenarios.TIMED.match(line)
    if m:
        cycles, ran = int(m.group(1)), int(m.group(2)) * 60 + int(m.group(3))
        asked = int(m.group(4)) * 60 + int(m.group(5))
        print(f"timed_run: {cycles} cycles in {ran} s of {asked} s asked: {ran - asked} s past the time "
              f"(whole seconds), a cycle {ran / cycles:.2f} s on average")
    return run


CASES[timed_run.__name__] = timed_run
ARGS = None


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--build", required=True, help="the arm64 phone build tree")
    p.add_argument("--armhf", required=True, help="the armhf ramcheck_mode")
    p.add_argument("--out", required=True)
    ARGS = p.parse_args()
    ARGS.program = os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode")
    ARGS.cobalt = os.path.join(ARGS.build, "cobalt", "cobalt")
    run = CASES[ARGS.case](ARGS.out)
    if run.failures:
        print(f"{ARGS.case}: {len(run.failures)} check(s) failed; output in {ARGS.out}")
        for f in run.failures:
            print("  - " + f)
        print(run.text("summary.txt"))
        return 1
    print(f"{ARGS.case}: passed ({run.summary['run']['seconds']} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
