#!/usr/bin/python3
"""The engine's whole pass against two peer testers, Debian's stressapptest
and memtester, run as black boxes on a buffer of the same size with the same
number of threads, in alternation (the order turns every round), and the
ratios of bytes per second with min / median / max over the rounds.

Bytes per second is memory traffic, the bytes read plus the bytes written:
- ours: a pass's traffic (engine_bench --pass=MiB:THREADS, the median of its
  rounds), the table test's block copies included;
- stressapptest: the rate it reports itself ("Stats: Completed: ... MB/s"
  with -M MiB -m THREADS -s SECONDS), which counts what its copy threads read
  and write;
- memtester: THREADS processes, each testing MiB/THREADS for one loop, timed
  from start to the last exit; its traffic per loop is measured once per run
  with valgrind's DHAT on a 1 MiB buffer (the bytes read and written in the
  buffer, which grow with its size), scaled to the buffer.

usage: bench/peers.py [--mib 256] [--threads 1,2,4,8] [--rounds 3]
                      [--seconds 5] [--bench build/host/bench/engine_bench]
Needs stressapptest, memtester and valgrind (Debian packages of those names).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import spread, stressapptest

HERE = os.path.dirname(os.path.realpath(__file__))

BENCH = os.path.join(os.path.dirname(HERE), "build", "host", "bench", "engine_bench")
MIB = 1 << 20


def ours(bench, mib, threads):
    out = subprocess.run([bench, f"--pass={mib}:{threads}", "--benchmark_format=json"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    row = json.loads(out)["benchmarks"][0]
    return row["GBps"] * 1e9


def memtester_traffic_per_byte():
    """Bytes memtester reads and writes in its buffer per byte of it, one loop."""
    with tempfile.TemporaryDirectory() as d:
        profile = os.path.join(d, "dhat.json")
        subprocess.run(["valgrind", "--tool=dhat", f"--dhat-out-file={profile}", "memtester", "1M", "1"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(profile) as f:
            points = json.load(f)["pps"]
    buffer = max(points, key=lambda p: p.get("tb", 0))  # the test buffer: by far the largest block
    return (buffer["rb"] + buffer["wb"]) / buffer["tb"]


def memtester(mib, threads, per_byte):
    share = mib * MIB // threads
    start = time.monotonic()
    procs = [subprocess.Popen(["memtester", f"{share}B", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(threads)]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit(f"peers: memtester ended with status {p.returncode}")
    return per_byte * share * threads / (time.monotonic() - start)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mib", type=int, default=256, help="the buffer, in MiB (default 256)")
    p.add_argument("--threads", default="1,2,4,8", help="thread counts (default 1,2,4,8)")
    p.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--seconds", type=int, default=5, help="stressapptest's run time per round (default 5)")
    p.add_argument("--bench", default=BENCH, help="engine_bench (default: the host build's)")
    a = p.parse_args()
    missing = [t for t in ("stressapptest", "memtester", "valgrind") if shutil.which(t) is None]
    if missing or not os.access(a.bench, os.X_OK):
        raise SystemExit(f"peers: needs {', '.join(missing) or a.bench} (Debian packages: stressapptest, memtester, "
                         "valgrind; engine_bench: cmake --build --preset host --target engine_bench)")
    threads = [int(t) for t in a.threads.split(",")]

    per_byte = memtester_traffic_per_byte()
    print(f"memtester: {per_byte:.0f} bytes read and written per byte of its buffer per loop (valgrind DHAT, 1 MiB)")
    tools = {"ours": lambda t: ours(a.bench, a.mib, t),
             "stressapptest": lambda t: stressapptest(a.mib, t, a.seconds),
             "memtester": lambda t: memtester(a.mib, t, per_byte)}
    names = list(tools)
    rates = {(n, t): [] for n in names for t in threads}
    for r in range(a.rounds):
        for t in threads:
            for n in names[r % 3:] + names[:r % 3]:
                rates[(n, t)].append(tools[n](t))
                print(f"  round {r + 1}, {t} thread(s), {n}: {rates[(n, t)][-1] / 1e9:.1f} GB/s", flush=True)

    print(f"\nBytes per second on {a.mib} MiB, min / median / max over {a.rounds} rounds "
          "(GB/s; ratios round by round):")
    for t in threads:
        line = f"  {t} thread(s): ours {spread([v / 1e9 for v in rates[('ours', t)]], '%.1f')}"
        for n in names[1:]:
            ratio = [o / q for o, q in zip(rates[("ours", t)], rates[(n, t)])]
            line += f"; {n} {spread([v / 1e9 for v in rates[(n, t)]], '%.1f')}, ratio {spread(ratio, '%.2f')}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
