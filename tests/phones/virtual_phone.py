#!/usr/bin/env python3
"""Whole-program tests: the shipped ramcheck_mode on the virtual phone of
tools/phone, from start-up to its restart request or exit: the scenarios
both phones run (scenarios.py), each with what only this phone shows, and
cases of its own.

usage: virtual_phone.py CASE --program BINARY --out DIR
Each case runs the phone once and checks what an engineer would look at:
how the run ended, the property requests, the sysfs files, the log and the
last frame's text.
"""
import argparse
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
PHONE = os.path.join(PROJECT, "tools", "phone", "phone")
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

import scenarios  # noqa: E402
from scenarios import BOOTED_PROPERTIES, NOT_BOOTED_PROPERTIES  # noqa: E402
from ramlog import lines as L  # noqa: E402
from stationlib import ingest  # noqa: E402
from vphone import frames  # noqa: E402

THERMAL_ENGINE_CYCLE = [p.split(" ", 1) for p in BOOTED_PROPERTIES]


class Run(scenarios.Run):
    def __init__(self, out):
        super().__init__(out)
        with open(os.path.join(out, "summary.json")) as f:
            self.summary = json.load(f)
        self.written_files = {f["path"]: f["value"] for f in self.summary["files_written"]}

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

    page = last_frame

    def console(self):
        with open(self.summary["console"], errors="replace") as f:
            return f.read()

    def properties(self):
        return [f"{k} {v}" for k, v in self.summary["properties_set"]]

    def written(self, path):
        return self.written_files.get(path)

    def log_place(self):
        path = self.summary["log"]
        return "/" + os.path.relpath(path, os.path.join(self.out, "root")) if path else None


class Virtual:
    """The virtual phone as the scenarios see it: 4 KiB pages, 2 GiB of RAM,
    slots of 36 MB, sysfs files written with a newline."""
    name = "virtual"
    slot_mb = 36
    ram_info = "LPDDR3 2GB 933MHz"
    power = "power"

    @staticmethod
    def file_value(text):
        return text + "\n"

    @staticmethod
    def expect_ending(run, ending, booted):
        if ending[0] == "exit":
            expect_exit(run, ending[1])
        else:
            run.expect_equal(run.ending.get("kind"), ending[0], "ending")

    @staticmethod
    def expect_run_lines(run, start, result):
        return expect_run_lines(run, start, result)

    @staticmethod
    def expect_result_shown(run, line):
        """As a row of the page shows it: 45 characters on the 720-pixel screen
        (or drawn below the screen's last row, where a page that stands low
        puts it)."""
        rows = frames.frame_text(os.path.join(frames.fb_dir(run.out), "latest.frame"))
        run.check(line and (scenarios.row_text(line) in run.last_frame()
                            or scenarios.below_the_screen(rows, run.console(), line)),
                  f"the result in the last frame: {line!r}")

    @staticmethod
    def expect_verdict(run, verdict):
        run.expect_equal((run.summary["report"] or {}).get("verdict"), verdict, "the report's verdict")


def scenario(name, out, program, *args):
    """Runs the scenario NAME of the table, ARGS first, and checks it."""
    run = phone(out, "--program", program, *args, *scenarios.args_of(name, Virtual))
    return run, scenarios.check(name, Virtual, run)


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
        run.expect_equal(run.written(path), "1\n", f"{path} written")


def expect_exit(run, status):
    run.expect_equal((run.ending.get("kind"), run.ending.get("status")), ("exit", status), "ending")


def expect_run_lines(run, start, result):
    """check_run_lines on the virtual phone, whose kernel has 4 KiB pages and
    2 GiB of RAM."""
    page_ram, line = scenarios.check_run_lines(run, run.log(), run.console(), start, result)
    if page_ram:
        run.expect_equal(page_ram, (4096, 2048), "the start line's page size and RAM")
    return line


def booted_automatic_run(out, program):
    run, _ = scenario("booted_run", out, program)
    run.expect_equal(run.written("/sys/module/msm_thermal/parameters/enabled"), "0\n",
                     "thermal switch")
    expect_cores_online(run, 8)
    run.expect_equal(run.sys("/sys/class/leds/lcd-backlight/brightness"), "204\n", "backlight")
    # The last frame is drawn after the last cycle has been counted.
    page = run.last_frame()
    run.expect_in("cycle: 2 of 2  errors:0", page, "last frame's cycle row")
    run.expect_in("memsize: 36 MB", page, "last frame's memory row (one 36 MB slot)")
    hottest = re.search(r"MAXtsns_(\d+):(-?\d+)C", page)
    run.check(hottest and 25 <= int(hottest.group(2)) <= 80,
              f"last frame's run maximum is a sensor reading: {hottest and hottest.group(0)}")
    return run


def not_booted_run_restarts(out, program):
    run, _ = scenario("not_booted_restart", out, program)
    return run


def key_session(out, program):
    run, _ = scenario("key_session", out, program)
    return run


def sigterm_during_run(out, program):
    run = phone(out, "--program", program, "--keys", "wait-for cycle: 1  errors:; signal TERM", "0:1")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    line = expect_run_lines(run, (0, 1), r"Test INCOMPLETE: [1-9]\d* cycles \(no limit\), errcnt=0, 36 MB, "
                            r"interrupted by SIGTERM")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n" + line + "\n", run.log(), "the note, then the result line")
    return run


def missing_framebuffer(out, program):
    run = phone(out, "--program", program, "--no-fb", "2:1")
    run.expect_equal(run.ending.get("status"), 255, "exit status")
    run.expect_equal(run.summary["properties_set"], [], "property requests")
    # Process protection and the wake lock come before the display; nothing
    # after it may have run.
    run.check(set(run.written_files) <= {"/proc/1/oom_adj", "/sys/power/wake_lock"},
              f"platform files written: {sorted(run.written_files)}")
    # No framebuffer device and no mode-setting card: the lines of a phone
    # without a display, and none of the mode-setting path's.
    text = run.console()
    run.expect_in("screen_init: fb_open failed\nLn 106 screen_init", text, "the display's failure lines")
    run.check("drm_open" not in text, "no mode-setting line on the console")
    return run


def no_cache_partition(out, program):
    run, _ = scenario("no_cache", out, program)
    run.expect_equal(run.summary["log"], os.path.join(out, "root", "data", "local", "tmp", "ramcheck.log"),
                     "log file")
    return run


def sigterm_while_idle(out, program):
    # No argument: the program waits in its event loop for a key.
    run = phone(out, "--program", program, "--keys", "wait-for PWRSTATUS=; wait 1s; signal TERM")
    run.expect_equal(run.ending.get("kind"), "restart", "ending")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", run.console(), "interruption line on the console")
    run.expect_in("Ramcheck Interrupted - SIG=0xf\n\n", run.log(), "interruption line in the log")
    run.check("Running..." not in run.log(), "no run was started")
    return run


def run_over_no_memory(out, program):
    # 100 MB free is below the pool's margin: no slot, every cycle tests nothing.
    run = phone(out, "--program", program, "--booted", "--free-mb", "100", "2:1")
    expect_exit(run, 3)
    expect_run_lines(run, (2, 1), r"Test INCOMPLETE: 2 of 2 cycles, errcnt=0, 0 MB, nothing tested")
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
    core_control = run.written("/sys/module/msm_thermal/core_control/enabled")
    if booted:
        expect_exit(run, sig)
        run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
        run.expect_equal(core_control, "1\n", "core control written back on")
    else:
        run.expect_equal(run.ending.get("kind"), "restart", "ending")
        run.expect_equal(run.properties(), NOT_BOOTED_PROPERTIES, "property requests")
        run.expect_equal(core_control, "0\n", "core control stays off before the restart")
    expect_cores_online(run, 8)


def signals(out, program):
    """SIGTERM, SIGINT and SIGHUP while idle and during a run, booted and not
    (SIGTERM not booted has cases of its own); a crash, and signals whose
    default action would end the program unseen, during a run. A run in
    progress says how it ended, right after the note; an idle program has
    no run to speak of."""
    cases = []
    for booted in (True, False):
        for name, sig in (("TERM", 15), ("INT", 2), ("HUP", 1)):
            if name == "TERM" and not booted:
                continue
            for when, keys, arg in (("idle", f"wait-for PWRSTATUS=; wait 500ms; signal {name}", []),
                                    ("run", f"wait-for cycle: 1  errors:; signal {name}", ["0:1"])):
                label = f"{'booted' if booted else 'not-booted'}-SIG{name}-{when}"
                cases.append((label, booted, sig, keys, arg))
    for booted, name, sig in ((True, "SEGV", 11), (False, "SEGV", 11), (True, "QUIT", 3), (True, "USR1", 10)):
        label = f"{'booted' if booted else 'not-booted'}-SIG{name}-run"
        cases.append((label, booted, sig, f"wait-for cycle: 1  errors:; signal {name}", ["0:1"]))

    def one(case):
        label, booted, sig, keys, arg = case
        run = phone(os.path.join(out, label), "--program", program, "--keys", keys,
                    *(["--booted"] if booted else []), *arg)
        expect_signal_ending(run, booted, sig)
        name = signal.Signals(sig).name
        if arg:
            verdict, how = ("FAILED", "crashed") if sig == signal.SIGSEGV else ("INCOMPLETE", "interrupted")
            line = expect_run_lines(run, (0, 1), rf"Test {verdict}: [1-9]\d* cycles \(no limit\), errcnt=0, 36 MB, "
                                    rf"{how} by {name}")
            run.expect_in(f"Ramcheck Interrupted - SIG=0x{sig:x}\n\n{line}\n", run.log(), "the note, then the result")
        else:
            run.check("Test START" not in run.log() and "Test INCOMPLETE" not in run.log(), "no run, no run lines")
        return label, run

    # The runs mostly wait for the program; three at a time share two cores well.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        return Runs(list(pool.map(one, cases)))


def closed_console_pipe(out, program):
    # As "ramcheck_mode | head -n 3": the run goes on after the reader has
    # gone; as "ramcheck_mode 2:1 | true", also when it goes before the
    # first line.
    def one(lines):
        run = phone(os.path.join(out, f"lines-{lines}"), "--program", program, "--booted", "--console-lines",
                    str(lines), "2:1")
        expect_exit(run, 0)
        run.expect_equal(run.summary["properties_set"], THERMAL_ENGINE_CYCLE, "property requests")
        scenarios.expect_cycles(run, run.log(), [0, 1])
        run.expect_in("Test PASSED: 2 of 2 cycles", run.log(), "the result line")
        run.check("Number of Cores" not in run.console(), f"the console's reader went after {lines} lines")
        return f"{lines} lines", run

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return Runs(list(pool.map(one, (3, 0))))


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
    # The bit flips on a timer, and an even number of flips between a write
    # and its check shows nothing: enough cycles that a busy machine, which
    # may hold the flipping thread back for milliseconds, still shows it.
    run = phone(out, "--program", program, "--fault", "weak-bit:0x1234:3", "10:2")
    report = run.summary["report"]
    run.expect_equal(report["verdict"], "FAIL", "the report's verdict")
    analysis = report["analysis"] or ""
    run.expect_in("one weak bit: bit 3 of one word (", analysis, "the report's analysis")
    run.expect_in("slot 0 word 0x1234)", analysis, "the report's analysis")
    # In a user namespace the page map hides frame numbers.
    where = "no physical address" if run.summary["run"]["user_namespace"] else "phys 0x"
    run.expect_in("one word (" + where, analysis, "the report's analysis")
    run.expect_in("fakefb: first slot at 0x", run.console(), "the fault's slot on the console")
    expect_errors_shown(run, "cycle: 10 of 10")
    expect_run_lines(run, (10, 2), r"Test FAILED: 10 of 10 cycles, errcnt=[1-9]\d*, 72 MB")
    return run


def aliased_page_fault(out, program):
    run, _ = scenario("fault", out, program)
    run.expect_in("address-bus test stuck high at offset 0x8000 (address line 15)",
                  run.summary["report"]["analysis"] or "", "the report's analysis")
    expect_errors_shown(run, "cycle: 2 of 2")
    return run


def thorough_retention_fault(out, program):
    """A weak cell that loses its charge 0.4 s after its word's last write:
    the default pass rewrites every word well within that and passes; the
    thorough mode's retention pause finds it (the scenario), and every
    failure line is of that word (on a slow machine, under a sanitizer on
    two cores, the March's sweeps leave a word alone long enough for it to
    fade too: a true finding)."""
    default = phone(os.path.join(out, "default"), "--program", program, "--booted", "--fault", "fade", "2:1")
    expect_exit(default, 0)
    expect_run_lines(default, (2, 1), r"Test PASSED: 2 of 2 cycles, errcnt=0, 36 MB")
    run, _ = scenario("thorough_fault", os.path.join(out, "thorough"), program)
    failures = re.findall(r"^-(\w+)-\t(.*)$", run.log(), re.M)
    parsed = [L.WORD_FAILURE.match(line.encode()) for line in run.log().split("\n")
              if line.startswith(L.FAILURE_HEADS)]
    words = {(w[2], w[3]) if w else None for w in (m and L.word_failure(m) for m in parsed)}
    run.check(any(label == "ddr_retention_test" for label, _ in failures) and len(words) == 1,
              f"the retention test fails, every line of one word: {failures[:4]}")
    run.check({label for label, _ in failures} <= {"ddr_retention_test", "ddr_march_test", "ddr_background_test"},
              f"only the thorough tests fail: {failures[:4]}")
    run.check(any("is 0xaaaaaaa2 (intended 0xaaaaaaaa)" in line for _, line in failures),
              f"bit 3 of the inverse lost: {failures[:4]}")
    run.expect_in("slot 0 word 0x1234)", run.summary["report"]["analysis"] or "", "the report's analysis")
    return Runs([("default", default), ("thorough", run)])


def error_colour_shown(run):
    """Pixels of the error colour in the last frame (blue: 32-bit pixels are
    stored blue, green, red, alpha)."""
    _, pixels = frames.read_frame(os.path.join(run.out, "fb", "latest.frame"))
    return any(pixels[i] > 200 and pixels[i + 1] < 60 and pixels[i + 2] < 60 for i in range(0, len(pixels), 4))


def power_key_stop(out, program):
    # The result in the error colour though no error was counted.
    run, _ = scenario("power_key_stop", out, program)
    page = run.last_frame()
    run.check(re.search(r"cycle: [1-9]\d{0,2} of 1000  errors:0", page), "no error counted in the last frame")
    run.check(error_colour_shown(run), "the result line in the error colour")
    return run


def timed_run(out, program):
    """A run for 6 s passes with the cycles it managed, its last cycle past
    the time whole and logged; one that the power key stops before its
    10 minutes is incomplete (the scenarios). The run report says so of
    each log, and so does the station, importing them."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        reached = pool.submit(scenario, "timed_run", os.path.join(out, "reached"), program)
        stopped = pool.submit(scenario, "timed_power_key_stop", os.path.join(out, "stopped"), program)
        (passed, line), (cut, _) = reached.result(), stopped.result()
    cycles = int(line.split()[2]) if line else 0
    passed.expect_in(f" -- Test Cycle#{cycles - 1:5d}, settings (", passed.log(), "the last cycle's line")
    for run, verdict in ((passed, "PASS"), (cut, "INCOMPLETE")):
        (record,), _ = ingest.records(run.summary["log"], "line-1", "VPHONE0001")
        run.expect_equal((record.verdict, record.budget_s), (verdict, 6 if run is passed else 600),
                         "the station's verdict and the time asked")
    return Runs([("reached", passed), ("stopped", cut)])


HAMMER_REFUSED = ("ramcheck_mode: the hammer test is refused: built for the phones' arm64 target only: this build "
                  "never hammers the machine it runs on\n")


def bad_arguments(out, program):
    """What the program cannot read ends it before it touches the phone: no
    property read or set, no file written (oom_adj, wake lock, sysfs), no
    log, no frame; the one usage line, and exit status 2 (0 for --help).
    The host build refuses the hammer test the same way, with its own line:
    it never hammers the memory of the machine it runs on."""
    cases = scenarios.BAD_ARGUMENTS + [("hammer", "hammer:1:1", 2)]

    def one(case):
        label, arg, status = case
        run = phone(os.path.join(out, label), "--program", program, "--booted", "--", arg)
        expect_exit(run, status)
        run.expect_equal(run.summary["properties_set"], [], "properties set")
        run.expect_equal(run.summary["properties_read"], [], "properties read")
        run.expect_equal(run.summary["files_written"], [], "files written")
        run.expect_equal(run.summary["log"], None, "log")
        run.expect_equal(run.summary["frames"].get("count"), 0, "frames presented")
        text = run.console()
        if label == "hammer":
            run.expect_equal(text, HAMMER_REFUSED, "the refusal")
        else:
            run.check(text.startswith(scenarios.USAGE) and text.count("\n") == 1,
                      f"one usage line: {text!r}")
        return label, run

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return Runs(list(pool.map(one, cases)))


def refused_restart(out, program):
    """An unbooted phone whose restart request the kernel refuses, at the end
    of a run and in the handler: said on the console and in the log, and
    thermal control handed back as on a booted phone."""
    def one(case):
        label, keys, arg = case
        run = phone(os.path.join(out, label), "--program", program, "--refuse-restart", "--keys", keys, arg)
        line = "Restart request failed: Operation not permitted\n"
        run.expect_in(line, run.console(), "the refusal on the console")
        run.check(run.log().endswith(line), "the refusal at the log's end")
        run.expect_equal(run.summary["properties_set"],
                         [["ctl.stop", "thermal-engine"], ["ctl.stop", "thermal-com"], ["ctl.start", "thermal-engine"]],
                         "property requests")
        run.expect_equal(run.written("/sys/module/msm_thermal/core_control/enabled"), "1\n",
                         "core control written back on")
        return label, run

    cases = [("end", "", "1:1"), ("signal", "wait-for cycle: 1 of; signal TERM", "20:1")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        (_, end), (_, sig) = pool.map(one, cases)
    expect_exit(end, 4)
    expect_run_lines(end, (1, 1), r"Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB")
    expect_exit(sig, 15)
    expect_run_lines(sig, (20, 1), r"Test INCOMPLETE: [1-9]\d* of 20 cycles, errcnt=0, 36 MB, interrupted by SIGTERM")
    return Runs([("end", end), ("signal", sig)])


def appended_log(out, program):
    """Runs append to one log as on a phone: the same output folder with
    --append, or a pulled log given with --log; each run adds its own start
    and result line, and the summary names the fault in effect."""
    first = phone(os.path.join(out, "phone"), "--program", program, "--booted", "1:1")
    earlier = first.log()
    second = phone(os.path.join(out, "phone"), "--program", program, "--booted", "--append", "--fault", "alias", "1:1")
    log = second.log()
    second.check(log.startswith(earlier) and len(log) > len(earlier), "the second run appended to the first run's log")
    second.check(re.findall(r"^Test (PASSED|FAILED)", log, re.M) == ["PASSED", "FAILED"],
                 "the two result lines, in order")
    summary = open(os.path.join(second.out, "summary.txt")).read()
    second.expect_in(f"(appended to {len(earlier.encode())} bytes from the last run's log)", summary,
                     "summary's log line")
    second.expect_in("  fault:      alias:8 in the first slot (page 8 shows page 0)\n", summary, "summary's fault line")
    pulled = os.path.join(out, "pulled.log")
    with open(pulled, "w") as f:
        f.write(log)
    third = phone(os.path.join(out, "from-file"), "--program", program, "--booted", "--no-cache", "--log", pulled,
                  "1:1")
    third.check(third.log().startswith(log) and third.log().count("Test START") == 3,
                "the third run appended to the pulled log, in /data/local/tmp")
    return Runs([("first", first), ("second", second), ("third", third)])


def thermal_service_fails(out, program):
    """The property tool fails at the end (the table's scenario), or hangs
    at the start: the program kills it after its 5 s limit, says so, runs
    its test and exits with 5; the report's INCOMPLETE names the service."""
    def hanging():
        run = phone(os.path.join(out, "hang"), "--program", program, "--booted", "--prop",
                    "fake.setprop.hang=ctl.stop", "1:1")
        line = "Fail to run /system/bin/setprop: ctl.stop thermal-engine: no answer in 5000 ms, killed\n"
        run.expect_in(line + "Running...\n", run.log(), "the killed request before the run, in the log")
        run.expect_in(line, run.console(), "the killed request on the console")
        expect_exit(run, 5)
        expect_run_lines(run, (1, 1), r"Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB")
        run.check(5 <= run.summary["run"]["seconds"] < 30, f"one time limit: {run.summary['run']['seconds']} s")
        run.check("the property tool did not stop thermal-engine" in (run.summary["report"] or {}).get("reason", ""),
                  f"the report's reason: {run.summary['report']}")
        return run

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        failing = pool.submit(scenario, "thermal_service_fails", os.path.join(out, "fail"), program)
        hang = pool.submit(hanging)
        (fail, _), hung = failing.result(), hang.result()
    fail.check("the property tool did not start thermal-engine" in (fail.summary["report"] or {}).get("reason", ""),
               f"the report's reason: {fail.summary['report']}")
    return Runs([("fail", fail), ("hang", hung)])


def setup_refused(out, program):
    """A machine that refuses the namespaces (a chroot, a container without
    the privilege): unshare fails before the program starts. The phone says
    so, and what it needs, with its own status 4; no run is said to have
    failed."""
    fake = os.path.join(out, "bin")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "unshare"), "w") as f:
        f.write("#!/bin/sh\necho 'unshare: cannot change root filesystem propagation: Invalid argument' >&2\nexit 1\n")
    os.chmod(os.path.join(fake, "unshare"), 0o755)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
    cmd = [sys.executable, PHONE, "--out", os.path.join(out, "phone"), "--timeout", "60", *PHONE_OPTIONS,
           "--program", program, "--booted", "1:1"]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    run = Run(os.path.join(out, "phone"))
    refusal = "unshare: cannot change root filesystem propagation: Invalid argument"
    run.expect_equal(done.returncode, 4, "the phone's exit status")
    run.expect_in(f"phone: the phone could not be set up: {refusal}\n", done.stderr, "the phone's error line")
    run.expect_equal(run.ending.get("kind"), "setup_failed", "ending")
    run.expect_in(f"  ended:      set-up failed, the program never started: {refusal}; the virtual phone needs "
                  "private user, mount and PID namespaces", done.stdout, "the summary's ending")
    run.check("the run failed" not in done.stdout, "no run is said to have failed")
    run.expect_equal(run.summary["report"], None, "no verdict without a log")
    return run


CASES = {f.__name__: f for f in (booted_automatic_run, not_booted_run_restarts, key_session,
                                 sigterm_during_run, missing_framebuffer, no_cache_partition,
                                 sigterm_while_idle, run_over_no_memory, weak_bit_fault,
                                 aliased_page_fault, signals, closed_console_pipe, power_key_stop,
                                 bad_arguments, refused_restart, appended_log, thorough_retention_fault,
                                 setup_refused, thermal_service_fails, timed_run)}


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
