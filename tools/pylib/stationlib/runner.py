"""One station run: every phone in parallel, each through the same steps
with a time-out and retries of its own: connect, root, pick the build for
its ABI, push, start detached, wait for the end (the tester's exit status,
or the phone's restart), pull the console and the log from wherever the
tester kept it, run the report, judge. A phone that cannot be reached,
disappears or runs out of time is INCOMPLETE with the reason; a fault of
the station with one phone never stops the others."""
import concurrent.futures
import dataclasses
import datetime
import hashlib
import os
import re
import threading
import time
import traceback

from ramlog import console as ramlog_console, runscan
from ramlog.places import LOG_PLACES, named_fallback

from . import outcome, report
from .record import RunRecord
from .transport import TransportError, retry

BUILDS = {"arm64-v8a": "arm64", "armeabi-v7a": "armhf", "armeabi": "armhf"}
HUMAN_STATES = {"unauthorized": "accept the USB debugging prompt on the phone",
                "recovery": "the phone is in recovery", "sideload": "the phone is in sideload mode"}
STOP_GRACE = 30        # seconds a stopped tester has to write its end
TRANSIENT_POLLS = 5    # failed status reads in a row before the phone counts as lost


@dataclasses.dataclass
class Plan:
    arg: str                      # the tester's argument, "CYCLES:SLOTS"
    cycles: int
    programs: dict                # "arm64"/"armhf" -> path or None
    out: str                      # the session's folder
    station: str
    session: str
    timeout: float = 7200
    reconnect: float = 300
    poll: float = 5
    stop_ui: bool = True
    retry_pause: float = 2.0      # seconds before the first retry of a step, then more
    cancel: threading.Event = dataclasses.field(default_factory=threading.Event)


@dataclasses.dataclass
class PhoneResult:
    serial: str
    folder: str = None
    verdict: str = "INCOMPLETE"
    reason: str = ""
    analysis: str = None
    model: str = None
    ram_mb: int = None
    build: str = None             # arm64 or armhf
    requested: int = None
    done: int = None
    tested_mb: int = None
    total_mb: int = None
    peak_temp: int = None
    duration_s: float = None
    started: str = None
    ended: str = None
    exit_status: int = None
    log: str = None               # the pulled log, on this machine
    log_place: str = None         # where it was on the phone
    report_json: str = None
    charts: list = dataclasses.field(default_factory=list)
    addresses: list = dataclasses.field(default_factory=list)  # failing physical addresses, most reported first
    records: list = dataclasses.field(default_factory=list)    # the runs, as the store takes them


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def safe_name(serial):
    """The phone's folder name: the serial itself where it is a plain name;
    else its safe characters and a digest of the whole serial, so that no
    two serials share a folder (192.168.1.5:5555, 192.168.1.5_5555) and no
    serial names "." or ".."."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", serial)
    if name == serial and name.strip("."):
        return name
    return f"{name.strip('.') or '_'}-{hashlib.sha256(serial.encode()).hexdigest()[:8]}"


def pick_build(abi, abilist, programs):
    """(build, program) for the phone's ABI: its own build, else a 32-bit
    one the phone also runs (abilist); None when there is none."""
    for name in [abi] + [a for a in abilist.split(",") if a and a != abi]:
        build = BUILDS.get(name.strip())
        if build and programs.get(build):
            return build, programs[build]
    return None


def log_place(console, before, after):
    """Where the tester kept its log: the fallback it names on its console,
    else /cache once it has started; with no console, the log that grew."""
    named = named_fallback(console)
    if named:
        return named
    if ramlog_console.PAGE_SIZE in console:
        return LOG_PLACES[0]
    grown = [p for p in LOG_PLACES if p in after and after[p] > before.get(p, -1)]
    return (grown or [p for p in LOG_PLACES if p in after] or [LOG_PLACES[0]])[0]


class Stop(Exception):
    """A phone that cannot go on: INCOMPLETE for this reason."""


class PhoneRun:
    def __init__(self, t, serial, plan, progress, log):
        self.t, self.serial, self.plan, self.progress, self.log = t, serial, plan, progress, log
        self.r = PhoneResult(serial, folder=os.path.join(plan.out, safe_name(serial)), requested=plan.cycles)
        self.cycle = (None, None, None)
        self.status = None
        self.trouble = None
        self.gone = False
        self.ui_stopped = False
        self.booted = False
        self.current = "connect"

    def retry(self, call):
        return retry(call, pause=self.plan.retry_pause)

    def phase(self, name):
        self.current = name
        self.progress.update(self.serial, phase=name)

    def run(self):
        os.makedirs(self.r.folder, exist_ok=True)
        t0 = time.monotonic()
        try:
            self.steps()
        except Stop as e:
            self.trouble = str(e)
        except TransportError as e:
            self.trouble = f"{self.current}: {e}"
        except Exception as e:  # a fault of the station's own: this phone only
            self.log(self.serial, traceback.format_exc())
            self.trouble = f"station error in {self.current}: {type(e).__name__}: {e}"
        finally:
            if self.ui_stopped and not self.gone:
                try:
                    self.retry(lambda: self.t.ui(self.serial, True))
                except Exception as e:  # the verdict stands whatever the UI does
                    self.log(self.serial, f"the UI could not be started again: {e}")
        if not self.r.records:
            self.judge_without_log()
        self.r.duration_s = self.r.duration_s or round(time.monotonic() - t0, 1)
        self.r.ended = self.r.ended or now()
        self.progress.update(self.serial, phase=self.r.verdict)
        self.progress.finish(self.serial)
        return self.r

    def steps(self):
        t, s, plan, r = self.t, self.serial, self.plan, self.r
        self.phase("connect")
        self.connect()
        self.phase("root")
        self.retry(lambda: t.root(s))
        self.phase("abi")
        abi = self.retry(lambda: t.getprop(s, "ro.product.cpu.abi"))
        picked = pick_build(abi, self.retry(lambda: t.getprop(s, "ro.product.cpu.abilist")), plan.programs)
        if not picked:
            raise Stop(f"no tester build for ABI {abi or '(none)'}: " +
                       ", ".join(f"{b} {'at ' + p if p else 'not built'}" for b, p in plan.programs.items()))
        r.build, program = picked
        r.model = self.retry(lambda: t.getprop(s, "ro.product.model")) or r.model
        r.ram_mb = self.retry(lambda: t.mem_total_mb(s))
        self.booted = booted = self.retry(lambda: t.getprop(s, "sys.boot_completed")) == "1"
        self.phase("push")
        self.retry(lambda: t.install(s, program))
        before = self.retry(lambda: t.log_lines(s))
        boot = self.retry(lambda: t.boot_id(s))
        if booted and plan.stop_ui:
            self.retry(lambda: t.ui(s, False))
            self.ui_stopped = True
        self.phase("start")
        t.start(s, plan.arg, plan.timeout)  # never twice: a retry could start a second run
        r.started = now()
        started = time.monotonic()
        self.phase("running")
        self.wait(boot, started + plan.timeout)
        r.duration_s = round(time.monotonic() - started, 1)
        r.ended = now()
        if self.gone:
            return
        self.phase("pull")
        console = os.path.join(r.folder, "console.txt")
        text = read_console(console) if self.retry(lambda: t.fetch(s, t.console, console)) else ""
        after = self.retry(lambda: t.log_lines(s))
        r.log_place = log_place(text, before, after)
        local = os.path.join(r.folder, "ramcheck.log")
        if not self.retry(lambda: t.fetch(s, r.log_place, local)):
            raise Stop(f"no test log on the phone ({r.log_place})")
        r.log = local
        # The UI comes back in run()'s finally clause, after the log is
        # judged: a phone that drops now must not cost the pulled result.
        self.phase("report")
        base = before.get(r.log_place, 0)
        if after.get(r.log_place, 0) < base:
            base = 0  # the log was replaced meanwhile
        self.judge(base)

    def connect(self):
        t, s = self.t, self.serial
        device = {d.serial: d for d in self.retry(t.devices)}.get(s)
        if device and device.state == "device":
            self.r.model = device.info.get("model", "").replace("_", " ") or None
            return
        if device and device.state in HUMAN_STATES:
            raise Stop(f"adb says the phone is {device.state}: {HUMAN_STATES[device.state]}")
        if device and device.state != "offline":
            raise Stop(f"adb says the phone is {device.state}")
        wait = min(self.plan.reconnect, 60)
        if not t.wait_back(s, wait):
            raise Stop(f"{'offline' if device else 'not attached'}, and not back within {wait:.0f} s")

    def wait(self, boot, deadline):
        t, s, plan = self.t, self.serial, self.plan
        failed_polls = vanished = 0
        while True:
            if plan.cancel.is_set():
                self.trouble = f"the station was stopped during cycle {self.cycle_text()}"
                try:
                    t.stop(s)
                except TransportError as e:
                    self.log(s, f"the tester could not be stopped: {e}")
                return
            try:
                p = t.poll(s, boot)
                failed_polls = 0
            except TransportError as e:
                failed_polls += 1
                if not e.transient or failed_polls >= TRANSIENT_POLLS:
                    raise
                time.sleep(plan.poll)
                continue
            self.follow(p.console)
            if p.state == "exited":
                self.status = self.r.exit_status = p.status
                return
            if p.state == "restarted":
                self.log(s, "the phone restarted")
                if self.booted:
                    # On a booted phone the tester exits; only a crash, a panic or
                    # lost power restarts it.
                    self.trouble = f"the phone restarted during cycle {self.cycle_text()} before the tester exited"
                self.retry(lambda: t.root(s))  # adbd comes back without root
                return
            if p.state == "gone":
                self.phase("away")
                left = deadline - time.monotonic()
                wait = max(0, min(plan.reconnect, left))
                if left > 0 and t.wait_back(s, wait):
                    self.phase("running")
                    continue
                self.gone = True
                self.trouble = (f"the phone disappeared during cycle {self.cycle_text()}: {p.text}" +
                                (f", not back within {wait:.0f} s" if wait >= 1 else ""))
                return
            vanished = vanished + 1 if p.state == "vanished" else 0
            if vanished >= 2:  # twice: the wrapper may be writing the status right now
                self.trouble = p.text
                return
            if time.monotonic() > deadline:
                self.trouble = f"timed out after {plan.timeout:.0f} s during cycle {self.cycle_text()}"
                self.stop_late(boot)
                return
            time.sleep(plan.poll)

    def stop_late(self, boot):
        """Ends a tester that ran out of time, and waits a little for its end."""
        t, s = self.t, self.serial
        self.phase("stopping")
        try:
            if not t.stop(s):
                return
        except TransportError as e:
            self.log(s, f"the tester could not be stopped: {e}")
            return
        end = time.monotonic() + STOP_GRACE
        while time.monotonic() < end:
            try:
                p = t.poll(s, boot)
            except TransportError:
                return
            if p.state == "exited":
                self.status = self.r.exit_status = p.status
                return
            if p.state != "running":
                return
            time.sleep(min(self.plan.poll, 2))

    def follow(self, console):
        found = ramlog_console.last_cycle_row(console)
        if found and found != self.cycle:
            self.cycle = found
            self.progress.update(self.serial, cycle=found[0], of=found[1] or self.plan.cycles, errors=found[2])

    def cycle_text(self):
        done = self.cycle[0] if self.cycle[0] is not None else 0
        return f"{done} of {self.plan.cycles}"

    def judge(self, base):
        """Reports on the pulled log and judges the runs this station started
        (those after line BASE)."""
        r = self.r
        r.report_json = os.path.join(r.folder, "report.json")
        try:
            data = report.run(r.log, r.report_json, os.path.join(r.folder, "charts"))
        except OSError as e:
            raise Stop(str(e)) from None
        r.charts = report.charts(data)
        runs = [x for x in report.runs(data) if x["first_line"] > base]
        scans = runscan.scan(r.log, [x["first_line"] for x in runs])
        if not runs:
            self.judge_without_log("the log holds no run started by this station")
            return
        worst = None
        for i, (run, scan) in enumerate(zip(runs, scans)):
            last = i == len(runs) - 1
            verdict, reason, done = outcome.judge(run, scan, self.plan.cycles, self.status if last else None,
                                                  self.trouble if last else None)
            record = self.record(run, scan, verdict, reason, done, last)
            r.records.append(record)
            if worst is None or outcome.RANK[verdict] >= outcome.RANK[worst[0].verdict]:
                worst = (record, run, scan)
        record, run, scan = worst
        r.verdict, r.reason, r.analysis = record.verdict, record.reason, record.analysis
        r.done, r.tested_mb, r.total_mb, r.peak_temp = (record.done_cycles, record.tested_mb, record.total_mb,
                                                        record.peak_temp_c)
        r.addresses = addresses(record.failures)

    def record(self, run, scan, verdict, reason, done, last):
        r = self.r
        start = scan.start or {}
        return RunRecord(
            # The serial number the log states (adb's serial may differ: a phone over TCP).
            serial=run["serial"] or self.serial, model=r.model, ram_mb=r.ram_mb, station=self.plan.station,
            session=self.plan.session, fingerprint=scan.fingerprint, log_path=r.log,
            first_line=run["first_line"], last_line=run["last_line"],
            started=r.started, ended=r.ended if last else None, duration_s=r.duration_s if last else None,
            requested_cycles=self.plan.cycles, done_cycles=done, tested_mb=run["memory_mb"],
            total_mb=start.get("ram_mb") or r.ram_mb, verdict=verdict, reason=reason,
            analysis=run["analysis"], exit_status=self.status if last else None,
            peak_temp_c=scan.peak_temp, tester_build=start.get("build") or run["build"],
            failure_rows_dropped=scan.failure_rows_dropped, stored=now(),
            failures=[(*k, n) for k, n in scan.failures.items()], address_lines=run["address_lines"])

    def judge_without_log(self, why=None):
        """A phone without a run in a log: INCOMPLETE, or FAIL when the
        tester's exit status says it failed or crashed."""
        r = self.r
        finding = outcome.exit_finding(self.status, None)
        failed = finding if finding and finding[0] == "FAIL" else None
        r.verdict = "FAIL" if failed else "INCOMPLETE"
        r.reason = "; ".join(x for x in (failed and failed[1], self.trouble, why) if x) or "no run"
        r.done = self.cycle[0]
        r.records = [RunRecord(
            serial=self.serial, model=r.model, ram_mb=r.ram_mb, station=self.plan.station,
            session=self.plan.session, fingerprint=f"station:{self.plan.session}:{self.serial}",
            log_path=r.log, started=r.started, ended=r.ended or now(), duration_s=r.duration_s,
            requested_cycles=self.plan.cycles, done_cycles=r.done, total_mb=r.ram_mb,
            verdict=r.verdict, reason=r.reason, exit_status=self.status, stored=now())]


def exit_status(verdicts, station_fault=False):
    """The station run's exit status: 0 only when every phone passed; 1 a
    phone failed; 3 a run was incomplete (or there was no phone) and none
    failed; 2 when all passed but a result could not be stored or written."""
    if "FAIL" in verdicts:
        return 1
    if "INCOMPLETE" in verdicts or not verdicts:
        return 3
    return 2 if station_fault else 0


def addresses(failures):
    """Failing physical addresses, most reported first."""
    count = {}
    for test, kind, phys, virt, bit, reports in failures:
        if phys:
            count[phys] = count.get(phys, 0) + reports
    return sorted(count, key=lambda a: (-count[a], int(a, 16)))


def read_console(path, size=1 << 20):
    """The console's text (its first MB: the start-up lines are at its top)."""
    try:
        with open(path, "rb") as f:
            return f.read(size).decode(errors="replace")
    except OSError:
        return ""


def run_all(t, serials, plan, progress, jobs, log, on_result=None):
    """Every phone in SERIALS at once (at most JOBS together); PhoneResults
    in the order they finish, each passed to ON_RESULT as it comes."""
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(PhoneRun(t, s, plan, progress, log).run) for s in serials]
        try:
            for f in concurrent.futures.as_completed(futures):
                results.append(f.result())
                if on_result:
                    on_result(results[-1])
        except KeyboardInterrupt:
            plan.cancel.set()
            for f in concurrent.futures.as_completed(futures):
                if f.result() not in results:
                    results.append(f.result())
                    if on_result:
                        on_result(results[-1])
    return results
