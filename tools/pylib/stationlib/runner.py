"""One station run: every phone in parallel, each through the same steps
with a time-out and retries of its own: connect, root, pick the build for
its ABI, push, start detached, wait for the end (the tester's exit status,
or the phone's restart), pull the console and the log from wherever the
tester kept it, run the report, judge. A phone that cannot be reached,
disappears or runs out of time is INCOMPLETE with the reason; a fault of
the station with one phone never stops the others.

Each phone's state (its phase, the tester's pid, the boot id, when it
started, what it found) is written to the station's disk as it changes
(session.py), and its records once judged: a station killed at any
moment and started again goes on from there (resume): a tester still
running is watched to its end, never started again; one that ended while
the station was away is collected and judged. Before a tester is started,
the phone itself is asked whether one runs there already."""
import concurrent.futures
import dataclasses
import datetime
import os
import shutil
import threading
import time
import traceback

from ramlog import console as ramlog_console, runscan
from ramlog.lines import minutes
from ramlog.places import LOG_PLACES, named_fallback

from . import files, outcome, report, session
from .record import RunRecord, fingerprint
from .session import safe_name  # noqa: F401 (the phones' folder names, for callers)
from .transport import TransportError, retry

BUILDS = {"arm64-v8a": "arm64", "armeabi-v7a": "armhf", "armeabi": "armhf"}
HUMAN_STATES = {"unauthorized": "accept the USB debugging prompt on the phone",
                "recovery": "the phone is in recovery", "sideload": "the phone is in sideload mode"}
STOP_GRACE = 30        # seconds a stopped tester has to write its end
TRANSIENT_POLLS = 5    # failed status reads in a row before the phone counts as lost
PID_WAIT = 5           # seconds the wrapper has to write the tester's pid

# A phone's phases in order; those before "start" leave nothing running on
# the phone, those up to "stopping" have a tester that may still run.
PHASES = ("waiting", "connect", "root", "abi", "push", "start", "running", "away", "stopping", "pull", "report",
          "judged", "stored")
BEFORE_START = PHASES[:PHASES.index("start")]
WATCHING = ("running", "away", "stopping")
DONE = ("judged", "stored")


@dataclasses.dataclass
class Plan:
    arg: str                      # the tester's argument, "CYCLES:SLOTS" or "time:MINUTES:SLOTS"
    cycles: int                   # 0 for a timed run
    programs: dict                # "arm64"/"armhf" -> path or None
    out: str                      # the session's folder
    station: str
    session: str
    timeout: float = 7200
    reconnect: float = 300
    poll: float = 5
    stop_ui: bool = True
    budget_s: int = 0             # a timed run's time asked, in seconds; 0: a cycle count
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
    budget_s: int = None          # a timed run's time asked
    time_run_s: int = None        # and the time its tester ran, by its result line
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
    log_serial: str = None        # the serial the log states
    flags: str = None             # a log serial not the phone's, a board default, or other phones' too
    charts: list = dataclasses.field(default_factory=list)
    addresses: list = dataclasses.field(default_factory=list)  # failing physical addresses, most reported first
    records: list = dataclasses.field(default_factory=list)    # the runs, as the store takes them


RESULT_FIELDS = {f.name for f in dataclasses.fields(PhoneResult)} - {"records"}
# What a phone's run keeps on disk beside its result, to go on after a restart.
STATE_FIELDS = ("booted", "ui_stopped", "before", "boot", "started_at", "pid", "status", "trouble", "gone", "cycle",
                "base")


def result_dict(r):
    return {k: v for k, v in dataclasses.asdict(r).items() if k != "records"}


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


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
    def __init__(self, t, serial, plan, progress, log, saved=None):
        self.t, self.serial, self.plan, self.progress, self.log = t, serial, plan, progress, log
        self.folder = session.phone_folder(plan.out, serial)
        self.r = PhoneResult(serial, folder=self.folder, requested=plan.cycles or None,
                             budget_s=plan.budget_s or None)
        self.cycle = (None, None, None)
        self.status = None
        self.trouble = None
        self.gone = False
        self.ui_stopped = False
        self.booted = False
        self.before = {}
        self.boot = None
        self.started_at = None    # the tester's start, seconds since the epoch: its deadline outlives a restart
        self.pid = None
        self.base = None          # the log's lines before this station's run
        self.current = "waiting"
        self.resumed = None       # the phase a restarted station found the phone in
        self.unsaved = False
        if saved:
            self.restore(saved)

    # The state on the station's disk.

    def durable_phase(self):
        """The phase the state on disk says: never one before the start once
        a tester may have been started (a station killed again while it
        reconnects must still know that)."""
        if self.current in BEFORE_START and self.resumed and self.resumed not in BEFORE_START:
            return self.resumed
        return self.current

    def snapshot(self):
        return {"format": session.PHONE_FORMAT, "version": 1, "serial": self.serial, "session": self.plan.session,
                "argument": self.plan.arg, "phase": self.durable_phase(), "updated": now(),
                "run": {f: getattr(self, f) for f in STATE_FIELDS}, "result": result_dict(self.r),
                "records": [dataclasses.asdict(x) for x in self.r.records] if self.current in DONE else [],
                "transport": self.t.keep(self.serial)}

    def save(self):
        try:
            os.makedirs(self.folder, exist_ok=True)
            files.write_json(session.state_path(self.plan.out, self.serial), self.snapshot())
            self.unsaved = False
        except (OSError, ValueError) as e:  # a full disk: the run goes on, its state unsaved
            if not self.unsaved:
                self.log(self.serial, f"the phone's state cannot be written: {e}")
            self.unsaved = True

    def restore(self, saved):
        self.current = self.resumed = saved.get("phase") if saved.get("phase") in PHASES else "waiting"
        for f in STATE_FIELDS:
            if f in (saved.get("run") or {}):
                setattr(self, f, saved["run"][f])
        self.cycle = tuple(self.cycle or (None, None, None))
        self.before = self.before or {}
        known = {k: v for k, v in (saved.get("result") or {}).items() if k in RESULT_FIELDS}
        self.r = PhoneResult(**dict(known, serial=self.serial, folder=self.folder))
        if self.current in DONE:
            self.r.records = [RunRecord(**x) for x in saved.get("records") or []]
            if not self.r.records:  # judged, its records lost: judged again
                self.current = self.resumed = "report" if self.r.log else "waiting"
        self.t.restore(self.serial, saved.get("transport") or {})

    def retry(self, call):
        return retry(call, pause=self.plan.retry_pause)

    def phase(self, name):
        self.current = name
        fields = {"phase": name}
        if name == "running" and self.plan.budget_s and self.started_at:
            # When a timed run's time is spent, on the progress clock: its time left.
            fields["ends"] = self.progress.clock() + self.started_at + self.plan.budget_s - time.time()
        self.progress.update(self.serial, **fields)
        self.save()

    def add_trouble(self, text):
        """Trouble seen first stays the reason's first words (the station's
        stop is not replaced by what it left behind)."""
        if not self.trouble:
            self.trouble = text
        elif text not in self.trouble:
            self.trouble = f"{self.trouble}; {text}"

    def run(self):
        if self.current in DONE:  # judged before the station was restarted: its records stand
            self.progress.update(self.serial, phase=self.r.verdict)
            self.progress.finish(self.serial)
            return self.r
        t0 = time.monotonic()
        try:
            self.steps()
        except Stop as e:
            self.add_trouble(str(e))
        except TransportError as e:
            self.add_trouble(f"{self.current}: {e}")
        except Exception as e:  # a fault of the station's own: this phone only
            self.log(self.serial, traceback.format_exc())
            self.add_trouble(f"station error in {self.current}: {type(e).__name__}: {e}")
        finally:
            if self.ui_stopped and not self.gone:
                try:
                    self.retry(lambda: self.t.ui(self.serial, True))
                    self.ui_stopped = False
                except Exception as e:  # the verdict stands whatever the UI does
                    self.log(self.serial, f"the UI could not be started again: {e}")
        if not self.r.records:
            self.judge_without_log()
        self.r.duration_s = self.r.duration_s or round(time.monotonic() - t0, 1)
        self.r.ended = self.r.ended or now()
        self.current = "judged"
        self.save()  # the records are on disk before any store gets them
        self.progress.update(self.serial, phase=self.r.verdict)
        self.progress.finish(self.serial)
        return self.r

    def stored(self):
        """Every store has the phone's records: nothing is left to do."""
        self.current = "stored"
        self.save()

    def steps(self):
        t, s = self.t, self.serial
        os.makedirs(self.folder, exist_ok=True)
        if self.resumed == "report" and self.r.log and os.path.isfile(self.r.log):
            self.phase("report")  # the log is on the station's disk: judged without the phone
            self.judge(self.base)
            return
        self.phase("connect")
        self.connect()
        self.phase("root")
        self.retry(lambda: t.root(s))
        where = self.resume_point()
        if where == "fresh":
            self.prepare()
            self.start()
        if where == "launch":
            self.launch(claimed=True)
        if where in ("fresh", "launch", "watch"):
            self.phase("running")
            self.wait(self.boot, self.deadline())
            if self.started_at:
                self.r.duration_s = round(time.time() - self.started_at, 1)
            self.r.ended = now()
            if self.gone:
                return
        self.pull()
        self.phase("report")
        self.judge(self.base)

    def resume_point(self):
        """Where a phone goes on: "fresh" (nothing started yet), "launch"
        (its start claimed: start it), "watch" (a tester that may still run),
        "pull" (it ended: collect)."""
        was = self.resumed
        if was is None or was in BEFORE_START:
            return "fresh"
        if was in ("pull", "report"):
            return "pull"
        found = self.retry(lambda: self.t.tester(self.serial))
        if was == "start" and not found.pid and found.status is None and not found.running:
            # Killed while starting: the start may still be on its way. The
            # launch is claimed on the phone; only when no start made it is
            # one started now.
            if self.retry(lambda: self.t.claim(self.serial)):
                self.log(self.serial, "the station was restarted before its tester started: starting it now")
                return "launch"
            self.log(self.serial, "the station was restarted while its tester was being started: watching it")
            found.pid = self.pid = self.tester_pid()
        if found.pid and self.pid and found.pid != self.pid:
            raise Stop(f"the station was restarted and the phone's tester (pid {found.pid}) is not the one it "
                       f"started (pid {self.pid}): the run cannot be accounted for")
        self.pid = self.pid or found.pid
        self.log(self.serial, f"the station was restarted: the tester (pid {self.pid}) "
                 + ("still runs: watching it to its end" if found.running else "ended meanwhile: collecting it"))
        return "watch"

    def deadline(self):
        """The run's end in time.monotonic()'s terms: the start's, kept on disk, plus the time-out."""
        left = (self.started_at or time.time()) + self.plan.timeout - time.time()
        return time.monotonic() + left

    def prepare(self):
        t, s, plan, r = self.t, self.serial, self.plan, self.r
        self.phase("abi")
        abi = self.retry(lambda: t.getprop(s, "ro.product.cpu.abi"))
        picked = pick_build(abi, self.retry(lambda: t.getprop(s, "ro.product.cpu.abilist")), plan.programs)
        if not picked:
            raise Stop(f"no tester build for ABI {abi or '(none)'}: " +
                       ", ".join(f"{b} {'at ' + p if p else 'not built'}" for b, p in plan.programs.items()))
        r.build, self.program = picked
        r.model = self.retry(lambda: t.getprop(s, "ro.product.model")) or r.model
        r.ram_mb = self.retry(lambda: t.mem_total_mb(s))
        self.booted = self.retry(lambda: t.getprop(s, "sys.boot_completed")) == "1"

    def start(self):
        t, s, plan = self.t, self.serial, self.plan
        self.phase("push")
        found = self.retry(lambda: t.tester(s))
        if found.running:  # never a second tester on one phone
            pids = [p for p in [found.pid] + found.others if p]
            raise Stop(f"a tester is already running on the phone (pid {', '.join(map(str, pids)) or '?'}): "
                       "not started again")
        self.retry(lambda: t.install(s, self.program))
        self.before = self.retry(lambda: t.log_lines(s))
        self.boot = self.retry(lambda: t.boot_id(s))
        if self.booted and plan.stop_ui:
            self.retry(lambda: t.ui(s, False))
            self.ui_stopped = True
        self.launch()

    def launch(self, claimed=False):
        self.r.started = now()
        self.started_at = time.time()
        self.phase("start")  # on disk first: a station killed now asks the phone whether it started
        # Never twice: a retry could start a second run.
        self.t.start(self.serial, self.plan.arg, self.plan.timeout, claimed=claimed)
        self.pid = self.tester_pid()
        self.save()

    def tester_pid(self):
        """The tester's pid, once its wrapper has written it (None when it
        did not within PID_WAIT seconds: the run is watched all the same)."""
        end = time.monotonic() + PID_WAIT
        while True:
            try:
                found = self.t.tester(self.serial)
                if found.pid or found.status is not None or time.monotonic() > end:
                    return found.pid
            except TransportError as e:
                self.log(self.serial, f"the tester's pid could not be read: {e}")
                return None
            time.sleep(min(0.5, self.plan.poll))

    def pull(self):
        t, s, r = self.t, self.serial, self.r
        self.phase("pull")
        console = os.path.join(self.folder, "console.txt")
        text = read_console(console) if self.retry(lambda: t.fetch(s, t.console, console)) else ""
        after = self.retry(lambda: t.log_lines(s))
        r.log_place = log_place(text, self.before, after)
        local = os.path.join(self.folder, "ramcheck.log")
        if not self.retry(lambda: t.fetch(s, r.log_place, local)):
            raise Stop(f"no test log on the phone ({r.log_place})")
        r.log = local
        self.base = self.before.get(r.log_place, 0)
        if after.get(r.log_place, 0) < self.base:
            self.base = 0  # the log was replaced meanwhile
        self.phase("report")
        if self.status is not None or self.tester_ended():
            try:
                t.cleanup(s)  # everything is on the station's disk now
            except TransportError as e:
                self.log(s, f"the phone's work files could not be removed: {e}")
        # The UI comes back in run()'s finally clause, after the log is
        # judged: a phone that drops now must not cost the pulled result.

    def tester_ended(self):
        try:
            return not self.t.tester(self.serial).running
        except TransportError:
            return False

    def connect(self):
        t, s = self.t, self.serial
        device = {d.serial: d for d in self.retry(t.devices)}.get(s)
        if device and device.state == "device":
            self.r.model = device.info.get("model", "").replace("_", " ") or self.r.model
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
                self.add_trouble(f"the station was stopped during cycle {self.cycle_text()}")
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
                    self.add_trouble(f"the phone restarted during cycle {self.cycle_text()} before the tester "
                                     "exited")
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
                self.add_trouble(f"the phone disappeared during cycle {self.cycle_text()}: {p.text}" +
                                 (f", not back within {wait:.0f} s" if wait >= 1 else ""))
                return
            vanished = vanished + 1 if p.state == "vanished" else 0
            if vanished >= 2:  # twice: the wrapper may be writing the status right now
                self.add_trouble(p.text + (" when the station was started again: its run cannot be accounted for"
                                           if self.resumed else ""))
                return
            if time.monotonic() > deadline:
                self.add_trouble(f"timed out after {plan.timeout:.0f} s during cycle {self.cycle_text()}")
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
        if found and tuple(found) != tuple(self.cycle):
            self.cycle = found
            self.progress.update(self.serial, cycle=found[0], of=found[1] or self.plan.cycles, errors=found[2])
            self.save()

    def cycle_text(self):
        done = self.cycle[0] if self.cycle[0] is not None else 0
        if self.plan.budget_s:
            return f"{done} of a {minutes(self.plan.budget_s)} run"
        return f"{done} of {self.plan.cycles}"

    def run_log(self, base):
        """The part of the pulled log from line BASE + 1 on (this station's
        runs), as a file of its own: the report reads only that, so a log
        appended for months costs neither time nor memory here."""
        path = os.path.join(self.folder, "run.log")
        if os.path.lexists(path):
            os.unlink(path)
        if not base:
            try:
                os.link(self.r.log, path)
            except OSError:
                shutil.copyfile(self.r.log, path)
            return path
        with open(self.r.log, "rb") as src, open(path, "wb") as dst:
            lines = 0
            while lines < base:
                piece = src.readline(1 << 20)
                if not piece:
                    break
                lines += piece.endswith(b"\n")
            shutil.copyfileobj(src, dst, 1 << 20)
        return path

    def judge(self, base):
        """Reports on the pulled log and judges the runs this station started
        (those after line BASE)."""
        r = self.r
        base = base or 0
        r.report_json = os.path.join(self.folder, "report.json")
        try:
            part = self.run_log(base)
            data = report.run(part, r.report_json, os.path.join(self.folder, "charts"), limit=report.MAX_RUNS)
        except OSError as e:
            raise Stop(str(e)) from None
        r.charts = report.charts(data)
        runs = report.runs(data)
        for x in runs:
            x["first_line"] += base
            x["last_line"] += base
        scans = runscan.scan(part, [x["first_line"] for x in runs], start_line=base + 1)
        if not runs:
            self.judge_without_log("the log holds no run started by this station")
            return
        worst = None
        for i, (run, scan) in enumerate(zip(runs, scans)):
            last = i == len(runs) - 1
            verdict, reason, done = outcome.judge(run, scan, self.plan.cycles or None,
                                                  self.status if last else None, self.trouble if last else None,
                                                  self.plan.budget_s or None)
            record = self.record(run, scan, verdict, reason, done, last)
            r.records.append(record)
            if worst is None or outcome.RANK[verdict] >= outcome.RANK[worst[0].verdict]:
                worst = (record, run, scan)
        record, run, scan = worst
        r.verdict, r.reason, r.analysis = record.verdict, record.reason, record.analysis
        r.done, r.tested_mb, r.total_mb, r.peak_temp = (record.done_cycles, record.tested_mb, record.total_mb,
                                                        record.peak_temp_c)
        r.log_serial = record.log_serial
        r.time_run_s = record.time_run_s
        r.addresses = addresses(record.failures)

    def record(self, run, scan, verdict, reason, done, last):
        r = self.r
        start = scan.start or {}
        return RunRecord(
            # The phone is who the station talked to; the log's serial is kept beside it.
            serial=self.serial, log_serial=run["serial"], model=r.model, ram_mb=r.ram_mb,
            station=self.plan.station, session=self.plan.session,
            fingerprint=fingerprint(self.serial, scan.fingerprint), log_path=r.log,
            first_line=run["first_line"], last_line=run["last_line"],
            started=r.started, ended=r.ended if last else None, duration_s=r.duration_s if last else None,
            requested_cycles=self.plan.cycles or None, done_cycles=done, tested_mb=run["memory_mb"],
            budget_s=self.plan.budget_s or None, time_run_s=(scan.result or {}).get("run_s"),
            total_mb=start.get("ram_mb") or r.ram_mb, verdict=verdict, reason=reason,
            analysis=run["analysis"], exit_status=self.status if last else None,
            peak_temp_c=scan.peak_temp, tester_build=start.get("build") or run["build"],
            failure_rows_dropped=scan.failure_rows_dropped, stored=now(),
            failures=[(*k, n) for k, n in scan.failures.items()], address_lines=run["address_lines"])

    def judge_without_log(self, why=None):
        """A phone without a run in a log: INCOMPLETE, or FAIL when the
        tester's exit status says it failed or crashed; the exit status's
        meaning is in the reason either way."""
        r = self.r
        finding = outcome.exit_finding(self.status, None)
        r.verdict = "FAIL" if finding and finding[0] == "FAIL" else "INCOMPLETE"
        r.reason = "; ".join(x for x in (finding and finding[1], self.trouble, why) if x) or "no run"
        r.done = self.cycle[0]
        r.records = [RunRecord(
            serial=self.serial, model=r.model, ram_mb=r.ram_mb, station=self.plan.station,
            session=self.plan.session, fingerprint=f"station:{self.plan.session}:{self.serial}",
            log_path=r.log, started=r.started, ended=r.ended or now(), duration_s=r.duration_s,
            requested_cycles=self.plan.cycles or None, done_cycles=r.done, total_mb=r.ram_mb,
            budget_s=self.plan.budget_s or None,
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


def _safely(run):
    """RUN.run(), whatever goes wrong: a fault outside the phone's own
    steps (its folder, its state) is still that phone's alone."""
    try:
        return run.run()
    except Exception as e:
        try:
            run.log(run.serial, traceback.format_exc())
        except Exception:  # the phone's notes cannot be written either
            pass
        run.r.records = []
        run.add_trouble(f"station error: {type(e).__name__}: {e}")
        run.judge_without_log()
        return run.r


def run_all(t, serials, plan, progress, jobs, log, on_result=None, saved=None):
    """Every phone in SERIALS at once (at most JOBS together); PhoneResults
    in the order they finish, each passed to ON_RESULT(result, run) as it
    comes. SAVED: {serial: state} of phones a restarted station goes on with."""
    saved = saved or {}
    runs = [PhoneRun(t, s, plan, progress, log, saved.get(s)) for s in serials]
    results = []

    def done(f, run):
        results.append(f.result())
        if on_result:
            on_result(results[-1], run)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(_safely, run): run for run in runs}
        try:
            for f in concurrent.futures.as_completed(futures):
                done(f, futures[f])
        except KeyboardInterrupt:
            plan.cancel.set()
            for f in concurrent.futures.as_completed(futures):
                if f.result() not in results:
                    done(f, futures[f])
    return results
