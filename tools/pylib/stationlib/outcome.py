"""The verdict of one phone's run at the station, from everything seen: the
report's verdict on the run, the program's own result line, how the
program ended (exit status or signal), the cycles asked and done, and how
the phone behaved (timed out, gone). The worst finding wins; a result never
reads as a pass unless every source agrees it is one."""

from ramlog import signals
from ramlog.lines import minutes

RANK = {"PASS": 0, "INCOMPLETE": 1, "FAIL": 2}
# A tester that crashed never passes: on Linux SIGBUS is also how an
# uncorrectable memory error reaches a program.
CRASH = {n: signals.SIGNALS[n] for n in signals.CRASH_SIGNALS}
# The signals a reason names; any other reads "signal N".
NAMES = {**{n: signals.SIGNALS[n] for n in (1, 2, 3, 9, 13, 15)}, **CRASH}


def signal_text(n):
    return NAMES.get(n, f"signal {n}")


def crash_text(n):
    text = f"the tester crashed ({signal_text(n)})"
    return text + ": an uncorrectable memory error can end a program so" if n == signals.SIGBUS else text


# The tester's own exit statuses and the station's finding for each (None:
# no finding, the log says how the run went). 5: the property tool failed
# while stopping or starting the thermal services; the memory test's result
# is in the result line, but the phone may have been left without its
# thermal service: never a pass.
EXIT_FINDINGS = {
    signals.FAILED: ("FAIL", "the tester's exit status 1: it found a failure"),
    signals.USAGE: ("INCOMPLETE", "the tester refused its argument (exit status 2)"),
    signals.INCOMPLETE: ("INCOMPLETE", "the tester's exit status 3: the run was incomplete"),
    signals.RESTART_REFUSED: None,  # not booted, the restart request returned
    signals.THERMAL_SERVICE: ("INCOMPLETE", "the tester's exit status 5: the property tool (setprop) failed while "
                              "stopping or starting the thermal services"),
    signals.STARTUP_FAILED: ("INCOMPLETE", "the tester could not start (exit status 255: no log or no display)"),
}


def exit_finding(status, interrupted):
    """(verdict or None, text) of the tester's exit status. Statuses 1-5 are
    also signal numbers: the log's interruption note tells which it is."""
    if status is None or status == 0:
        return None
    if interrupted is not None and status in (interrupted, 128 + interrupted):
        return None  # the interruption is judged from the log
    if status in EXIT_FINDINGS:
        return EXIT_FINDINGS[status]
    signal = status - 128 if status > 128 else status
    if signal in CRASH:
        return "FAIL", crash_text(signal)
    return "INCOMPLETE", f"the tester ended by {signal_text(signal)} (exit status {status})"


def time_findings(result, budget):
    """A timed run's findings from its result line: never a pass unless the
    line is timed, for the time asked, and says that time was reached with
    a whole cycle."""
    asked = minutes(budget)
    if not result or result.get("asked_s") is None:
        return [("INCOMPLETE", f"no result line of a timed run ({asked} asked)")]
    if result["asked_s"] != budget:
        return [("INCOMPLETE", f"the tester's result line is of {minutes(result['asked_s'])}, not the {asked} asked")]
    if result["run_s"] < budget or result["done"] < 1:
        return [("INCOMPLETE", f"{result['done']} cycles in {minutes(result['run_s'])} of {asked}: the time asked "
                 "not reached")]
    return []


def judge(run, scan, requested, status=None, trouble=None, budget=None):
    """(verdict, reason, done cycles) of one run. RUN: the report's run (or
    None: no run found), SCAN: ramlog.runscan.RunScan, REQUESTED: cycles asked for
    (None: unknown), STATUS: the tester's exit status (None: unknown),
    TROUBLE: what went wrong at the station (time-out, phone gone), or None,
    BUDGET: a timed run's time asked in seconds (None: a cycle count)."""
    findings = []
    done = None
    if run is None:
        findings.append(("INCOMPLETE", "the log holds no run of this station"))
    else:
        findings.append((run["verdict"], run["reason"]))
        done = run["last_cycle"] + 1 if run["cycle_lines"] and run["last_cycle"] is not None else 0
        result = scan.result if scan else None
        if result:
            done = result["done"] if result["done"] is not None else done
            if result["verdict"] != run["verdict"]:
                findings.append((result["verdict"], f"the tester's result line says {result['line']}"))
        if run["ending"] == "interrupted" and run["signal"] is not None:
            n = run["signal"]
            findings.append(("FAIL", crash_text(n)) if n in CRASH else
                            ("INCOMPLETE", f"interrupted by {signal_text(n)} after {done} cycles"))
        finding = exit_finding(status, run["signal"] if run["ending"] == "interrupted" else None)
        if finding:
            findings.append(finding)
        if requested and done is not None and done < requested:
            findings.append(("INCOMPLETE", f"{done} of {requested} cycles done"))
        if budget:
            findings += time_findings(result, budget)
    if trouble:
        findings.append(("INCOMPLETE", trouble))
    worst = max(RANK[v] for v, _ in findings)
    verdict = next(v for v, r in RANK.items() if r == worst)
    reasons = []
    for v, text in findings:
        if v == verdict and text and text not in reasons:
            reasons.append(text)
    return verdict, "; ".join(reasons), done
