#!/usr/bin/env python3
"""Whole-program tests: the shipped ramcheck_mode on the virtual phone of
tools/phone, from start-up to its restart request or exit.

usage: e2e.py CASE --program BINARY --out DIR
Each case runs the phone once and checks what an engineer would look at:
how the run ended, the property requests, the sysfs files, the log and the
last frame's text.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
PHONE = os.path.join(PROJECT, "tools", "phone", "phone")
sys.path.insert(0, os.path.join(PROJECT, "tools", "phone"))

from vphone import frames  # noqa: E402

BANNER = "RAMCHECK Ver 4.1.0 5/20/2015"
FAREWELL = ["AU REVOIR!", "FAREWELL!", "AUF WIEDERSEHEN!", "GOODBYE!"]
THERMAL_ENGINE_CYCLE = [["ctl.stop", "thermal-engine"], ["ctl.start", "thermal-engine"]]


class Run:
    def __init__(self, out):
        self.out = out
        with open(os.path.join(out, "summary.json")) as f:
            self.summary = json.load(f)
        self.written = {f["path"]: f["value"] for f in self.summary["files_written"]}
        self.failures = []

    @property
    def ending(self):
        return self.summary["ending"]

    def sys(self, path):
        with open(os.path.join(self.out, "root", path.lstrip("/"))) as f:
            return f.read()

    def log(self):
        path = self.summary["log"]
        if not path:
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def last_frame(self):
        return frames.last_frame_text(self.out)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)

    def expect_equal(self, got, want, what):
        self.check(got == want, f"{what}: got {got!r}, want {want!r}")

    def expect_in(self, needle, text, what):
        self.check(needle in text, f"{what}: {needle!r} not found")


PHONE_OPTIONS = []  # the screen tools of the build under test


def phone(out, *args):
    cmd = [sys.executable, PHONE, "--quiet", "--out", out, "--timeout", "60", *PHONE_OPTIONS, *args]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout)
        raise SystemExit(f"the phone did not complete the run (status {done.returncode})")
    return Run(out)


def expect_cores_online(run, cores):
    for i in range(1, cores):
        path = f"/sys/devices/system/cpu/cpu{i}/online"
        run.expect_equal(run.written.get(path), "1\n", f"{path} written")


def expect_cycle_lines(run, log, cycles):
    for c in cycles:
        run.expect_in(f"Test Cycle#{c:5d}, settings (", log, f"log line of cycle {c}")


def booted_automatic_run(out, program):
    run = phone(out, "--program", program, "--booted", "2:1")
    run.expect_equal(run.ending, {"kind": "exit", "status": 0, "text": "exit status 0"}, "ending")
    run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
    run.expect_equal(run.written.get("/sys/module/msm_thermal/core_control/enabled"), "1\n",
                     "core control written back on")
    run.expect_equal(run.written.get("/sys/module/msm_thermal/parameters/enabled"), "0\n",
                     "thermal switch")
    expect_cores_online(run, 8)
    run.expect_equal(run.sys("/sys/class/leds/lcd-backlight/brightness"), "204\n", "backlight")
    log = run.log()
    run.expect_in(BANNER + "\nPhone Settings\n", log, "banner and settings dump")
    run.expect_in("/sys/ram/info=LPDDR3 2GB 933MHz\n", log, "settings dump")
    expect_cycle_lines(run, log, [0, 1])
    # The last frame is drawn after the last cycle has been counted.
    page = run.last_frame()
    run.expect_in("cycle: 2 of 2  errors:0", page, "last frame's cycle row")
    run.expect_in("memsize: 36 MB", page, "last frame's memory row (one 36 MB slot)")
    hottest = re.search(r"MAXtsns_(\d+):(-?\d+)C", page)
    run.check(hottest and 25 <= int(hottest.group(2)) <= 80,
              f"last frame's run maximum is a sensor reading: {hottest and hottest.group(0)}")
    return run


def not_booted_run_restarts(out, program):
    run = phone(out, "--program", program, "2:1")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    run.expect_equal(run.summary["properties_set"],
                     [["ctl.stop", "thermal-engine"], ["ctl.stop", "thermal-com"]], "property requests")
    run.expect_equal(run.written.get("/sys/module/msm_thermal/core_control/enabled"), "0\n",
                     "core control stays off before the restart")
    expect_cycle_lines(run, run.log(), [0, 1])
    return run


def key_session(out, program):
    # Menu: Run, Auto-allocate, More memory, Less memory, Quit.
    keys = ("vol-down; vol-down; power; power; vol-up; vol-up; power;"
            "wait-for cycle: 1  errors:; power")
    run = phone(out, "--program", program, "--booted", "--keys", keys)
    run.expect_equal(run.ending.get("kind"), "exit", "ending")
    log = run.log()
    run.expect_in("LPDDR3 2GB 933MHz: 1 slots\n", log, "first More memory")
    run.expect_in("LPDDR3 2GB 933MHz: 2 slots\n", log, "second More memory")
    run.expect_in("Running...\n", log, "run started")
    page = run.last_frame()
    for line in FAREWELL:
        run.expect_in("(dbg)" + line, page, "farewell in the last frame")
    run.expect_in("memsize: 72 MB", page, "two slots in the last frame")
    run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
    return run


def sigterm_during_run(out, program):
    run = phone(out, "--program", program, "--keys", "wait-for cycle: 1  errors:; signal TERM", "0:1")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", run.log(), "interruption line in the log")
    return run


def missing_framebuffer(out, program):
    run = phone(out, "--program", program, "--no-fb", "2:1")
    run.expect_equal(run.ending.get("status"), 255, "exit status")
    run.expect_equal(run.summary["properties_set"], [], "property requests")
    # Process protection and the wake lock come before the display; nothing
    # after it may have run.
    run.check(set(run.written) <= {"/proc/1/oom_adj", "/sys/power/wake_lock"},
              f"platform files written: {sorted(run.written)}")
    # No framebuffer device and no mode-setting card: the lines of a phone
    # without a display, and none of the mode-setting path's.
    text = console(run)
    run.expect_in("screen_init: fb_open failed\nLn 106 screen_init", text, "the display's failure lines")
    run.check("drm_open" not in text, "no mode-setting line on the console")
    return run


def console(run):
    with open(run.summary["console"], errors="replace") as f:
        return f.read()


def no_cache_partition(out, program):
    # An A/B phone: the log goes to /data/local/tmp and holds the whole run,
    # the interruption at its end included.
    run = phone(out, "--program", program, "--no-cache", "--keys", "wait-for cycle: 1  errors:; signal TERM", "0:1")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    run.expect_in("log_open: no writable /cache, log file: /data/local/tmp/ramcheck.log\n", console(run), "console")
    run.expect_equal(run.summary["log"], os.path.join(out, "root", "data", "local", "tmp", "ramcheck.log"),
                     "log place")
    log = run.log()
    run.expect_in(BANNER + "\nPhone Settings\n", log, "banner and settings dump")
    expect_cycle_lines(run, log, [0])
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", log, "interruption line in the fallback log")
    return run


def sigterm_while_idle(out, program):
    # No argument: the program waits in its event loop for a key.
    run = phone(out, "--program", program, "--keys", "wait-for PWRSTATUS=; wait 1s; signal TERM")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", console(run), "interruption line on the console")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", run.log(), "interruption line in the log")
    run.check("Running..." not in run.log(), "no run was started")
    return run


def run_over_no_memory(out, program):
    # 100 MB free is below the pool's margin: no slot, every cycle tests nothing.
    run = phone(out, "--program", program, "--booted", "--free-mb", "100", "2:1")
    run.expect_equal(run.ending.get("status"), 3, "exit status: nothing tested is no pass")
    run.expect_in("Test INCOMPLETE: 2 of 2 cycles, errcnt=0, 0 MB, nothing tested\n", run.log(), "the result line")
    log = run.log()
    run.check(log.count("Nothing tested: <=128MB free\n") == 1, "one line naming the cause, in the log")
    run.expect_in("memsize=0, cycles=1, errcnt=0", log, "the last cycle line")
    page = run.last_frame()
    run.expect_in("Nothing tested: <=128MB free", page, "the cause in the last frame's messages")
    run.expect_in("cycle: 2 of 2  errors:0", page, "last frame's cycle row")
    return run


class Runs:
    """Several runs checked as one case: the failures of all of them."""
    def __init__(self, runs):
        self.failures = [f"{name}: {what}" for name, run in runs for what in run.failures]
        self.out = runs[-1][1].out
        self.summary = {"run": {"seconds": round(sum(r.summary["run"]["seconds"] for _, r in runs), 1)}}


def expect_signal_ending(run, booted, sig):
    """What a signal that ends the program leaves: the interruption line in
    the log, and thermal control back (booted, exit status = the signal) or
    the restart (not booted)."""
    run.expect_in(f"Ramcheck Interrupted - SIG=0x{sig:x}\n\n", run.log(), "interruption line in the log")
    core_control = run.written.get("/sys/module/msm_thermal/core_control/enabled")
    if booted:
        run.expect_equal(run.ending, {"kind": "exit", "status": sig, "text": f"exit status {sig}"}, "ending")
        run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
        run.expect_equal(core_control, "1\n", "core control written back on")
    else:
        run.expect_equal(run.ending.get("kind"), "restart", "ending")
        run.expect_equal(run.summary["properties_set"],
                         [["ctl.stop", "thermal-engine"], ["ctl.stop", "thermal-com"]], "property requests")
        run.expect_equal(core_control, "0\n", "core control stays off before the restart")
    expect_cores_online(run, 8)


def signals(out, program):
    """SIGTERM, SIGINT and SIGHUP while idle and during a run, booted and not
    (SIGTERM not booted has cases of its own)."""
    cases = []
    for booted in (True, False):
        for name, sig in (("TERM", 15), ("INT", 2), ("HUP", 1)):
            if name == "TERM" and not booted:
                continue
            for when, keys, arg in (("idle", f"wait-for PWRSTATUS=; wait 500ms; signal {name}", []),
                                    ("run", f"wait-for cycle: 1  errors:; signal {name}", ["0:1"])):
                label = f"{'booted' if booted else 'not-booted'}-SIG{name}-{when}"
                cases.append((label, booted, sig, keys, arg))

    def one(case):
        label, booted, sig, keys, arg = case
        run = phone(os.path.join(out, label), "--program", program, "--keys", keys,
                    *(["--booted"] if booted else []), *arg)
        expect_signal_ending(run, booted, sig)
        return label, run

    # The runs mostly wait for the program; three at a time share two cores well.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        return Runs(list(pool.map(one, cases)))


def closed_console_pipe(out, program):
    # As "ramcheck_mode | head -n 3": the run goes on after the reader has gone.
    run = phone(out, "--program", program, "--booted", "--console-lines", "3", "2:1")
    run.expect_equal(run.ending, {"kind": "exit", "status": 0, "text": "exit status 0"}, "ending")
    run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
    expect_cycle_lines(run, run.log(), [0, 1])
    run.check("Number of Cores" not in console(run), "the console's reader went after three lines")
    return run


def expect_errors_shown(run, cycle):
    """The cycle row of the last frame (starting CYCLE, "cycle: 3 of 3" in
    the final frame) counts failed slot passes, in the error colour (blue:
    32-bit pixels are stored blue, green, red, alpha)."""
    errors = re.search(cycle + r"  errors:(\d+)", run.last_frame())
    run.check(errors and int(errors.group(1)) > 0, f"errors counted in the last frame: {errors and errors.group(0)}")
    _, pixels = frames.read_frame(os.path.join(run.out, "fb", "latest.frame"))
    blue = sum(1 for i in range(0, len(pixels), 4) if pixels[i] > 200 and pixels[i + 1] < 60 and pixels[i + 2] < 60)
    run.check(blue > 0, "no pixel of the error colour in the last frame")


def weak_bit_fault(out, program):
    run = phone(out, "--program", program, "--fault", "weak-bit:0x1234:3", "3:2")
    report = run.summary["report"]
    run.expect_equal(report["verdict"], "FAIL", "the report's verdict")
    analysis = report["analysis"] or ""
    run.expect_in("one weak bit: bit 3 of one word (", analysis, "the report's analysis")
    run.expect_in("slot 0 word 0x1234)", analysis, "the report's analysis")
    # In a user namespace the page map hides frame numbers.
    where = "no physical address" if run.summary["run"]["user_namespace"] else "phys 0x"
    run.expect_in("one word (" + where, analysis, "the report's analysis")
    run.expect_in("fakefb: first slot at 0x", console(run), "the fault's slot on the console")
    expect_errors_shown(run, "cycle: 3 of 3")
    return run


def aliased_page_fault(out, program):
    run = phone(out, "--program", program, "--fault", "alias", "2:1")
    report = run.summary["report"]
    run.expect_equal(report["verdict"], "FAIL", "the report's verdict")
    run.expect_in("address-bus test stuck high at offset 0x8000 (address line 15)", report["analysis"] or "",
                  "the report's analysis")
    expect_errors_shown(run, "cycle: 2 of 2")
    return run


CASES = {f.__name__: f for f in (booted_automatic_run, not_booted_run_restarts, key_session,
                                 sigterm_during_run, missing_framebuffer, no_cache_partition,
                                 sigterm_while_idle, run_over_no_memory, weak_bit_fault,
                                 aliased_page_fault, signals, closed_console_pipe)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--program", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--fakefb")
    p.add_argument("--png-tool")
    a = p.parse_args()
    for opt, value in (("--fakefb", a.fakefb), ("--png-tool", a.png_tool)):
        if value:
            PHONE_OPTIONS.extend([opt, value])
    run = CASES[a.case](a.out, a.program)
    if run.failures:
        print(f"{a.case}: {len(run.failures)} check(s) failed; output in {a.out}")
        for f in run.failures:
            print("  - " + f)
        summary = os.path.join(run.out, "summary.txt")
        if os.path.exists(summary):
            with open(summary) as f:
                print(f.read())
        return 1
    print(f"{a.case}: passed ({run.summary['run']['seconds']} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
