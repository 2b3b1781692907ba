#!/usr/bin/python3
"""The shipped ramcheck_mode as a whole on the virtual phone (tools/phone),
over a pool well beyond the last-level cache (40 slots by default: 1.4 GiB
with 8 cores), against the engine's own cycle over as many slots
(engine_bench --cycle, with the machine's limits measured there), and
against stressapptest and memtester on a pool of the same size with as many
threads, everything on the same CPUs, interleaved round by round (the order
turns); min / median / max over the rounds.

A cycle is timed as (t11 - t1) / 10, t1 and t11 being whole runs of 1 and
11 cycles, so start-up and shutdown cancel. Its figure is memory traffic
per second and time per GiB of slots tested: the bytes the pattern tests
read plus the bytes they write in the slots (engine_bench's count for the
cycle), without the table test's 2 MiB block copies, which stay within the
caches (their bytes are shown apart; their time is in the cycle's). The
peers' traffic is counted as bench/benchlib.py says.

usage: bench/phone_bench.py [--cores 8] [--slots 40] [--rounds 3] [--cpus LIST]
                            [--program BINARY] [--bench build/host/bench/engine_bench] [--no-memtester]
The program runs only inside the phone's sandbox (tools/phone/boot.sh
refuses to start it anywhere else). Needs stressapptest, memtester and
valgrind (bash tools/install-deps.sh stressapptest memtester valgrind).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from benchlib import BENCH, cpu_list, cpu_text, engine_row, load, memtester, memtester_traffic_per_byte, \
    pinned, spread, stressapptest  # noqa: E402
from ramlog import console as ramlog_console  # noqa: E402
from vphone.tree import slot_mb_for as slot_mb  # noqa: E402

PHONE = os.path.join(PROJECT, "tools", "phone", "phone")
PROGRAM = os.path.join(PROJECT, "build", "host", "ramcheck_mode", "ramcheck_mode")


def phone_seconds(program, cores, slots, cycles, cpus, out):
    """Wall time of one whole run of `cycles` cycles over `slots` slots."""
    free_mb = slots * slot_mb(cores) + 256
    cmd = [sys.executable, PHONE, "--quiet", "--booted", "--cores", str(cores), "--free-mb", str(free_mb),
           "--ram-mb", str(max(2048, free_mb + 512)), "--frames", "none", "--out", out, "--program", program,
           f"{cycles}:{slots}"]
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=pinned(cpus))
    seconds = time.monotonic() - start
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    with open(os.path.join(out, "console.txt"), errors="replace") as f:
        passes = f.read().count(ramlog_console.PASS_DONE)
    if done.returncode != 0 or summary["ending"]["status"] != 0 or passes != cycles * slots:
        raise SystemExit(f"phone_bench: the run of {cycles} cycles did not pass {cycles * slots} slots cleanly "
                         f"({summary['ending']['text']}, {passes} passes); see {out}\n{done.stdout[-2000:]}")
    return seconds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cores", type=int, default=8, help="the phone's cores, and so the workers (default 8)")
    p.add_argument("--slots", type=int, default=40, help="slots in the pool (default 40)")
    p.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--cpus", help="CPUs to run on, the first WORKERS of them (default: those this process may use)")
    p.add_argument("--program", default=PROGRAM, help="the ramcheck_mode to run (default: the host build's)")
    p.add_argument("--bench", default=BENCH, help="engine_bench (default: the host build's)")
    p.add_argument("--no-memtester", action="store_true", help="leave memtester out (a round takes a minute or more)")
    a = p.parse_args()
    needed = ["stressapptest"] + ([] if a.no_memtester else ["memtester", "valgrind"])
    missing = [t for t in needed if shutil.which(t) is None]
    if missing:
        raise SystemExit(f"phone_bench: needs {', '.join(missing)} (bash tools/install-deps.sh {' '.join(missing)})")
    workers = min(max(a.cores, 1), 8)
    cpus = cpu_list(a.cpus)[:workers]
    pool_mib = a.slots * slot_mb(a.cores)
    print(f"phone_bench: {a.slots} slots of {slot_mb(a.cores)} MiB, {workers} worker(s), CPUs {cpu_text(cpus)}; "
          f"load {load()} at the start", flush=True)
    per_byte = None if a.no_memtester else memtester_traffic_per_byte()

    cycle_s, rows, peers = [], [], {"stressapptest": [], "memtester": []}
    with tempfile.TemporaryDirectory() as d:
        def phone_round(r):
            t = {}
            for cycles in ((1, 11) if r % 2 == 0 else (11, 1)):
                t[cycles] = phone_seconds(a.program, a.cores, a.slots, cycles, cpus, os.path.join(d, f"run{cycles}"))
            cycle_s.append((t[11] - t[1]) / 10)
            return f"program {cycle_s[-1] * 1e3:.0f} ms a cycle (1 cycle {t[1]:.2f} s, 11 cycles {t[11]:.2f} s)"

        def engine_round(r):
            rows.append(engine_row(a.bench, f"--cycle={a.slots}:{slot_mb(a.cores)}:{workers}", cpus, rounds=1))
            return f"engine {statistics.median(rows[-1]['ms_per_GiB']):.0f} ms/GiB"

        def sat_round(r):
            peers["stressapptest"].append(stressapptest(pool_mib, workers, cpus))
            return f"stressapptest {peers['stressapptest'][-1] / 1e9:.1f} GB/s"

        def memtester_round(r):
            peers["memtester"].append(memtester(pool_mib, workers, cpus, per_byte))
            return f"memtester {peers['memtester'][-1] / 1e9:.1f} GB/s"

        steps = [phone_round, engine_round, sat_round] + ([] if a.no_memtester else [memtester_round])
        for r in range(a.rounds):
            said = [step(r) for step in steps[r % len(steps):] + steps[:r % len(steps)]]
            print(f"  round {r + 1}: " + "; ".join(said), flush=True)

    row = rows[0]
    memory_bytes, copy_bytes, gib = row["memory_bytes"], row["block_copy_bytes"], row["GiB_tested"]
    gbps = [memory_bytes / s / 1e9 for s in cycle_s]
    slots_limit = [statistics.median(r["limit_GBps"]) for r in rows]
    memory_limit = [statistics.median(r["memory_limit_GBps"]) for r in rows]
    print(f"\nThe whole program, {a.slots} slots of {slot_mb(a.cores)} MiB ({gib:.2f} GiB tested), {workers} "
          f"worker(s), min / median / max over {a.rounds} rounds; load {load()} at the end:")
    print(f"  a cycle: {spread([s * 1e3 / gib for s in cycle_s], '%.0f')} ms per GiB of slots "
          f"(the engine alone: {spread([statistics.median(r['ms_per_GiB']) for r in rows], '%.0f')})")
    print(f"  memory traffic: {spread(gbps, '%.1f')} GB/s ({memory_bytes / 2**30 / gib:.1f} GiB per GiB of slots; "
          f"the table test's block copies apart: {copy_bytes / 2**30 / gib:.2f} GiB per GiB, within the caches)")
    print(f"  of the slots' limit ({spread(slots_limit, '%.1f')} GB/s): "
          f"{spread([g / q for g, q in zip(gbps, slots_limit)], '%.2f')}; of the memory's limit "
          f"({spread(memory_limit, '%.1f')} GB/s): {spread([g / q for g, q in zip(gbps, memory_limit)], '%.2f')}")
    for name, rates in peers.items():
        if rates:
            print(f"  {name} on {pool_mib} MiB: {spread([q / 1e9 for q in rates], '%.1f')} GB/s; ours / it "
                  f"{spread([g * 1e9 / q for g, q in zip(gbps, rates)], '%.2f')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
