"""Pulled logs into the store (`ramcheck-station import`): every run of each
log, judged as the station judges its own (the report's verdict, the
program's start and result lines). An import talks to no phone: a run's
phone is the --serial given, else the serial its log states, which must
then be neither a board default nor the log serial of another phone
(identity.py); the log's serial is kept beside it either way."""
import datetime
import os
import tempfile

from ramlog import runscan

from . import identity, outcome, report
from .record import RunRecord, fingerprint
from .runner import now


def records(path, station, serial=None, holders=lambda log_serial: ()):
    """(records, left_out): the store's records of every run in the log at
    PATH, and {why: count} of the runs left out for want of --serial.
    HOLDERS(log serial): the phones whose stored runs state that serial.
    Raises OSError when the log cannot be read."""
    with tempfile.TemporaryDirectory() as tmp:
        data = report.run(path, os.path.join(tmp, "report.json"))
    log = (data.get("logs") or [{}])[0]
    if log.get("note") and not log.get("runs"):
        raise OSError(log["note"])
    found = report.runs(data)
    out, left_out = [], {}
    received = now()
    for run, scan in zip(found, runscan.scan(path, [r["first_line"] for r in found])):
        phone, why = identity.import_identity(run["serial"], serial, holders)
        if not phone:
            left_out[why] = left_out.get(why, 0) + 1
            continue
        start = scan.start or {}
        requested = start.get("cycles") or run["requested_cycles"] or None
        budget = start.get("budget_s")
        verdict, reason, done = outcome.judge(run, scan, requested, budget=budget)
        duration = None
        if scan.first_time and scan.last_time and scan.last_time >= scan.first_time:
            duration = (datetime.datetime.fromisoformat(scan.last_time)
                        - datetime.datetime.fromisoformat(scan.first_time)).total_seconds()
        out.append(RunRecord(
            serial=phone, log_serial=run["serial"], ram_mb=start.get("ram_mb"), station=station,
            fingerprint=fingerprint(phone, scan.fingerprint), log_path=os.path.abspath(path),
            first_line=run["first_line"], last_line=run["last_line"], started=scan.first_time, ended=scan.last_time,
            duration_s=duration, requested_cycles=requested, done_cycles=done, budget_s=budget,
            time_run_s=(scan.result or {}).get("run_s"),
            tested_mb=run["memory_mb"], total_mb=start.get("ram_mb"), verdict=verdict, reason=reason,
            analysis=run["analysis"], peak_temp_c=scan.peak_temp,
            tester_build=start.get("build") or run["build"], failure_rows_dropped=scan.failure_rows_dropped,
            stored=received, failures=[(*k, n) for k, n in scan.failures.items()],
            address_lines=run["address_lines"]))
    return out, left_out
