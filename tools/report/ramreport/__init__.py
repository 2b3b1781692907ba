"""The run report of ramcheck_mode's test log: read a log once, line by line,
and tell per run what was tested, how it ended, the verdict and what the
failures point at."""
from . import facts, runs


def read(paths):
    """The report's facts (docs/report.md) for the logs at PATHS."""
    return facts.report([facts.log_facts(runs.Log(p).read()) for p in paths])
