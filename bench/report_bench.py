#!/usr/bin/python3
"""The run report against its floor, and its memory over months of runs.

1. A generated log of about MB megabytes (default 300): a clean dump, then
   cycle lines and failure reports at ever new addresses, with NUL blocks
   and cut lines between. `grep -c` of one test label over the same file
   (the time to read it) and the report are run in turn, REPEAT times
   (default 5); it prints both times (min and median), the ratio, the
   throughput, the report's peak memory, and whether every repetition gave
   the same output.
2. Logs of RUNS appended runs each (default 100,000 and 1,000,000; each run
   as today's program writes it: start, allocation, a cycle line, result;
   every tenth fails, every seventh is interrupted): the report's time and
   peak memory with --json and its text, which must not grow with the runs.

usage: bench/report_bench.py [MB] [--repeat N] [--runs N,N,...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from ramlog.labels import WORD_LABELS  # noqa: E402

TOOL = os.path.join(PROJECT, "tools", "report", "ramcheck-report")
CLEAN = os.path.join(PROJECT, "tests", "report", "fixtures", "clean.log")
LABEL = WORD_LABELS[2]  # the random value test: the failures of a badly failing phone
FAILURE = b"-" + LABEL.encode() + b"-\tfill failure at addr 0x0x%x (virt 0x0x7f%010x) is 0x%08x (intended 0x%08x)\n"


def generate(path, megabytes):
    with open(CLEAN, "rb") as f:
        head = f.read()
    with open(path, "wb") as f:
        f.write(head)
        cycle, addr = 0, 0x100000
        while f.tell() < megabytes << 20:
            block = []
            for _ in range(2000):
                block.append(FAILURE % (addr, addr, addr ^ 8, addr))
                addr += 4
            block.append(b"20260101-00:00:00 -- Test Cycle#%5d, settings (CHGR=usb, B=87%%,31.2C,4.213v, "
                         b"ON:0-7, 0.7Ghz:0.9Ghz, inter, memsize=72, cycles=%d, errcnt=%d, ts0=31, ts1=40)\n"
                         % (cycle, cycle, cycle))
            block.append(b"\0" * 5000 + b"\n" + b"-ddr_random_value_test-\tfill fail\n")
            f.write(b"".join(block))
            cycle += 1


def appended(path, count):
    """COUNT runs one after the other, as a phone appends them for months."""
    start = (b"Running...\nTest START: cycles=1 slots=1 page=4096 ram=2048MB build=4c7ce9f1a2b3\n"
             b"36 MB allocated in 1 slots\n")
    cycle = (b"20260101-00:00:00 -- Test Cycle#    0, settings (CHGR=usb, B=87%,31.2C,4.213v, ON:0-7, 0.7Ghz, "
             b"inter, memsize=36, cycles=0, errcnt=ERR, ts0=31, ts1=40)\n")
    passed = start + cycle.replace(b"ERR", b"0") + b"Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB\n"
    failed = (start + b"-ddr_random_value_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7f3a1c000190) "
              b"is 0x00000008 (intended 0x00000000)\n" + cycle.replace(b"ERR", b"1")
              + b"Test FAILED: 1 of 1 cycles, errcnt=1, 36 MB\n")
    stopped = (start + b"Ramcheck Interrupted - SIG=0xf\n\nTest INCOMPLETE: 0 of 1 cycles, errcnt=0, 36 MB, "
               b"interrupted by SIGTERM\n")
    with open(path, "wb") as f:
        for i in range(0, count, 70):
            kinds = [failed if j % 10 == 0 else stopped if j % 7 == 0 else passed for j in range(i, min(i + 70, count))]
            f.write(b"".join(kinds))


def run(args, out=subprocess.PIPE):
    """(seconds, peak RSS in MB, standard output) of one child."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL)
    data = None
    if out == subprocess.PIPE:
        data = proc.stdout.read()
        proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss / 1024, data


def spread(values):
    return f"min {min(values):.2f} s, median {statistics.median(values):.2f} s"


def floor_case(d, megabytes, repeat):
    log = os.path.join(d, "huge.log")
    generate(log, megabytes)
    size = os.path.getsize(log) / 2**20
    greps, reports, peaks, outputs = [], [], [], set()
    for _ in range(repeat):  # in turn, so both see the same load
        greps.append(run(["grep", "-c", LABEL, log])[0])
        seconds, peak, out = run([TOOL, "--brief", log])
        reports.append(seconds)
        peaks.append(peak)
        outputs.add(out)
    ratios = [r / g for r, g in zip(reports, greps)]
    print(f"log:        {size:.0f} MB, failure reports at ever new addresses, NUL blocks, cut lines")
    print(f"grep -c:    {spread(greps)}")
    print(f"report:     {spread(reports)} ({size / statistics.median(reports):.0f} MB/s), peak RSS {max(peaks):.0f} MB")
    print(f"ratio:      report / grep -c: min {min(ratios):.1f}x, median {statistics.median(ratios):.1f}x")
    verdict = " ".join(next(iter(outputs)).decode().split("\t")[3:5])
    print(f"output:     {'the same every time' if len(outputs) == 1 else 'DIFFERS between repetitions'}: {verdict}")
    os.unlink(log)


def runs_case(d, count):
    log = os.path.join(d, f"runs-{count}.log")
    appended(log, count)
    size = os.path.getsize(log) / 2**20
    seconds, peak, _ = run([TOOL, "--json", os.devnull, log], out=subprocess.DEVNULL)
    print(f"{count:>9,} runs: {size:6.0f} MB of log, {seconds:6.1f} s, peak RSS {peak:.0f} MB (--json and text)")
    os.unlink(log)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("megabytes", nargs="?", type=int, default=300)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--runs", default="100000,1000000", help="appended runs per log, comma-separated ('' for none)")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        if args.megabytes:
            floor_case(d, args.megabytes, args.repeat)
        for count in filter(None, args.runs.split(",")):
            runs_case(d, int(count))


if __name__ == "__main__":
    main()
