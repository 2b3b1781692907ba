#!/usr/bin/python3
"""The shipped ramcheck_mode as a whole on the virtual phone (tools/phone):
runs of 1 and of 11 cycles over ten slots, so that start-up and shutdown
cancel and (t11 - t1) / 10 is one cycle, against the engine's own cycle
over the same slots with the same workers (engine_bench --cycle), the
machine's limit for that traffic measured there, and stressapptest on a
buffer of the ten slots' size with as many threads. Interleaved round by
round; min / median / max over the rounds.

A cycle's traffic is what engine_bench counts for it: the bytes the word
tests and the table test read and write (shown also without the table
test's block copies, which stay within the caches).

usage: bench/phone_bench.py [--cores 8] [--rounds 5] [--program BINARY]
                            [--bench build/host/bench/engine_bench]
The program runs only inside the phone's sandbox (tools/phone/boot.sh
refuses to start it anywhere else).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from benchlib import spread, stressapptest  # noqa: E402
from ramlog import console as ramlog_console  # noqa: E402
from vphone.tree import slot_mb_for as slot_mb  # noqa: E402

PHONE = os.path.join(PROJECT, "tools", "phone", "phone")
PROGRAM = os.path.join(PROJECT, "build", "host", "ramcheck_mode", "ramcheck_mode")
BENCH = os.path.join(PROJECT, "build", "host", "bench", "engine_bench")
SLOTS = 10
MIB = 1 << 20


def phone_seconds(program, cores, cycles, out):
    """Wall time of one whole run of `cycles` cycles over SLOTS slots."""
    free_mb = SLOTS * slot_mb(cores) + 256
    cmd = [sys.executable, PHONE, "--quiet", "--booted", "--cores", str(cores), "--free-mb", str(free_mb),
           "--frames", "none", "--out", out, "--program", program, f"{cycles}:{SLOTS}"]
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - start
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    with open(os.path.join(out, "console.txt"), errors="replace") as f:
        passes = f.read().count(ramlog_console.PASS_DONE)
    if done.returncode != 0 or summary["ending"]["status"] != 0 or passes != cycles * SLOTS:
        raise SystemExit(f"phone_bench: the run of {cycles} cycles did not pass {cycles * SLOTS} slots cleanly "
                         f"({summary['ending']['text']}, {passes} passes); see {out}")
    return seconds


def engine_cycle(bench, cores):
    out = subprocess.run([bench, f"--cycle={SLOTS}:{slot_mb(cores)}:{cores}", "--benchmark_format=json"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out)["benchmarks"][0]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cores", type=int, default=8, help="the phone's cores, and so the workers (default 8)")
    p.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    p.add_argument("--program", default=PROGRAM, help="the ramcheck_mode to run (default: the host build's)")
    p.add_argument("--bench", default=BENCH, help="engine_bench (default: the host build's)")
    a = p.parse_args()
    if shutil.which("stressapptest") is None:
        raise SystemExit("phone_bench: needs stressapptest (the Debian package)")
    workers = min(max(a.cores, 1), 8)

    cycle_s, rows, sat = [], [], []
    with tempfile.TemporaryDirectory() as d:
        for r in range(a.rounds):
            t = {}
            for cycles in ((1, 11) if r % 2 == 0 else (11, 1)):
                t[cycles] = phone_seconds(a.program, a.cores, cycles, os.path.join(d, f"run{cycles}"))
            cycle_s.append((t[11] - t[1]) / 10)
            rows.append(engine_cycle(a.bench, workers))
            sat.append(stressapptest(SLOTS * slot_mb(a.cores), workers))
            print(f"  round {r + 1}: 1 cycle {t[1]:.2f} s, 11 cycles {t[11]:.2f} s, "
                  f"a cycle {cycle_s[-1] * 1e3:.0f} ms; "
                  f"the engine's cycle {rows[-1]['real_time']:.0f} ms; stressapptest {sat[-1] / 1e9:.1f} GB/s",
                  flush=True)

    cycle_bytes, table = rows[0]["cycle_bytes"], rows[0]["block_copy_bytes"]
    gbps = [cycle_bytes / s / 1e9 for s in cycle_s]
    words_gbps = [(cycle_bytes - table) / s / 1e9 for s in cycle_s]
    share = [g / row["limit_GBps"] for g, row in zip(gbps, rows)]
    to_sat = [g * 1e9 / q for g, q in zip(gbps, sat)]
    words_to_sat = [g * 1e9 / q for g, q in zip(words_gbps, sat)]
    print(f"\nThe whole program, {SLOTS} slots of {slot_mb(a.cores)} MiB, {workers} worker(s), "
          f"min / median / max over {a.rounds} rounds:")
    print(f"  a cycle: {spread([s * 1e3 for s in cycle_s], '%.0f')} ms "
          f"(the engine alone: {spread([row['real_time'] for row in rows], '%.0f')} ms)")
    print(f"  traffic: {spread(gbps, '%.1f')} GB/s; limit {spread([row['limit_GBps'] for row in rows], '%.1f')} GB/s; "
          f"share of the limit {spread(share, '%.2f')}")
    print(f"  stressapptest: {spread([q / 1e9 for q in sat], '%.1f')} GB/s; ratio {spread(to_sat, '%.2f')} "
          f"(without the table test's block copies: {spread(words_gbps, '%.1f')} GB/s, "
          f"ratio {spread(words_to_sat, '%.2f')})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
