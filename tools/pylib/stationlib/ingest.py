"""Pulled logs into the store (`ramcheck-station import`): every run of each
log, judged as the station judges its own (the report's verdict, the
program's start and result lines), under the log's serial number."""
import datetime
import os
import tempfile

from ramlog import runscan

from . import outcome, report
from .record import RunRecord
from .runner import now


def records(path, station, serial=None):
    """(records, skipped): the store's records of every run in the log at
    PATH; SKIPPED counts runs without a serial number (none in the log's
    settings dump and none given). Raises OSError when the log cannot be read."""
    with tempfile.TemporaryDirectory() as tmp:
        data = report.run(path, os.path.join(tmp, "report.json"))
    log = (data.get("logs") or [{}])[0]
    if log.get("note") and not log.get("runs"):
        raise OSError(log["note"])
    found = report.runs(data)
    out, skipped = [], 0
    for run, scan in zip(found, runscan.scan(path, [r["first_line"] for r in found])):
        phone = run["serial"] or serial
        if not phone:
            skipped += 1
            continue
        start = scan.start or {}
        requested = start.get("cycles") or run["requested_cycles"] or None
        verdict, reason, done = outcome.judge(run, scan, requested)
        duration = None
        if scan.first_time and scan.last_time and scan.last_time >= scan.first_time:
            duration = (datetime.datetime.fromisoformat(scan.last_time)
                        - datetime.datetime.fromisoformat(scan.first_time)).total_seconds()
        out.append(RunRecord(
            serial=phone, ram_mb=start.get("ram_mb"), station=station,
            fingerprint=scan.fingerprint, log_path=os.path.abspath(path), first_line=run["first_line"],
            last_line=run["last_line"], started=scan.first_time, ended=scan.last_time,
            duration_s=duration, requested_cycles=requested, done_cycles=done,
            tested_mb=run["memory_mb"], total_mb=start.get("ram_mb"), verdict=verdict, reason=reason,
            analysis=run["analysis"], peak_temp_c=scan.peak_temp,
            tester_build=start.get("build") or run["build"], failure_rows_dropped=scan.failure_rows_dropped,
            stored=now(), failures=[(*k, n) for k, n in scan.failures.items()],
            address_lines=run["address_lines"]))
    return out, skipped
