"""The run report of ramcheck_mode's test log: read a log once, line by line,
and tell per run what was tested, how it ended, the verdict and what the
failures point at."""
from . import facts, runs


def read(paths):
    """The report's facts (docs/report.md) for the logs at PATHS, whole in
    memory: for a few logs. The command line hands each run on instead."""
    phones = facts.Phones()
    logs = []
    for path in paths:
        log = runs.Log(path)
        found = []
        for run in log.runs():
            found.append(facts.run_facts(run))
            phones.add(path, found[-1])
        logs.append(dict(facts.log_facts(log), runs=found))
    return dict(facts.header(), logs=logs, phones=phones.list(), limits=facts.limits(phones))
