#!/usr/bin/python3
"""The engine's whole pass against two peer testers, Debian's stressapptest
and memtester, run as black boxes on buffers of the same size with the same
number of threads on the same CPUs, in alternation (the order turns every
round), with min / median / max over the rounds and the ratios round by
round.

Every figure is memory traffic per second: the bytes a tester's tests read
plus the bytes they write in the memory under test.
- ours: a pass's traffic without the table test's 2 MiB block copies,
  which stay within the caches (their time counted all the same), per
  second of the whole pass (engine_bench --pass=MiB:THREADS, the median of
  its rounds), with the machine's limit for those bytes and our share of it;
- stressapptest and memtester: as bench/benchlib.py says.

usage: bench/peers.py [--mib 256,2048] [--threads 1,2,4,8] [--rounds 3] [--seconds 5]
                      [--cpus LIST] [--bench build/host/bench/engine_bench] [--json FILE] [--no-memtester]
Needs stressapptest, memtester and valgrind (Debian packages of those names:
bash tools/install-deps.sh stressapptest memtester valgrind). memtester's
one loop takes 2 to 12 minutes per GiB on one thread here: --no-memtester
leaves it out.
"""
import argparse
import json
import os
import shutil
import statistics
import sys

from benchlib import BENCH, cpu_list, cpu_text, engine_row, load, memtester, memtester_traffic_per_byte, spread, \
    stressapptest


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mib", default="256,2048", help="buffer sizes in MiB (default 256,2048)")
    p.add_argument("--threads", default="1,2,4,8", help="thread counts (default 1,2,4,8)")
    p.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--seconds", type=int, default=5, help="stressapptest's run time per round (default 5)")
    p.add_argument("--cpus", help="CPUs, thread k on the k-th (default: those this process may use)")
    p.add_argument("--bench", default=BENCH, help="engine_bench (default: the host build's)")
    p.add_argument("--json", metavar="FILE", help="also write every round's figures there")
    p.add_argument("--no-memtester", action="store_true", help="leave memtester out")
    a = p.parse_args()
    needed = ["stressapptest"] + ([] if a.no_memtester else ["memtester", "valgrind"])
    missing = [t for t in needed if shutil.which(t) is None]
    if missing or not os.access(a.bench, os.X_OK):
        raise SystemExit(f"peers: needs {', '.join(missing) or a.bench} (bash tools/install-deps.sh stressapptest "
                         "memtester valgrind; engine_bench: cmake --build --preset host --target engine_bench)")
    sizes = [int(m) for m in a.mib.split(",")]
    threads = [int(t) for t in a.threads.split(",")]
    cpus = cpu_list(a.cpus)

    print(f"peers: CPUs {cpu_text(cpus[:max(threads)])} (thread k on the k-th); load {load()} at the start")
    per_byte = None
    if not a.no_memtester:
        per_byte = memtester_traffic_per_byte()
        print(f"memtester: {per_byte:.0f} bytes read and written per byte of its buffer per loop (valgrind DHAT)")
    limit, ratio_to_limit = {}, {}

    def ours(mib, t):
        row = engine_row(a.bench, f"--pass={mib}:{t}", cpus)
        limit.setdefault((mib, t), []).append(statistics.median(row["limit_GBps"]) * 1e9)
        ratio_to_limit.setdefault((mib, t), []).append(statistics.median(row["ratio"]))
        return statistics.median(row["value"]) * 1e9

    tools = {"ours": ours, "stressapptest": lambda mib, t: stressapptest(mib, t, cpus, a.seconds)}
    if not a.no_memtester:
        tools["memtester"] = lambda mib, t: memtester(mib, t, cpus, per_byte)
    names = list(tools)
    rates = {(n, m, t): [] for n in names for m in sizes for t in threads}
    for r in range(a.rounds):
        for m in sizes:
            for t in threads:
                for n in names[r % len(names):] + names[:r % len(names)]:
                    rates[(n, m, t)].append(tools[n](m, t))
                    print(f"  round {r + 1}, {m} MiB, {t} thread(s), {n}: {rates[(n, m, t)][-1] / 1e9:.1f} GB/s",
                          flush=True)

    print(f"\nMemory traffic per second, GB/s, min / median / max over {a.rounds} rounds; ratios round by round; "
          f"load {load()} at the end")
    print(f"{'MiB':>5} {'thr':>3}  {'ours':<18} {'of the limit':<18} "
          + "".join(f"{n:<18} {'ours / it':<18} " for n in names[1:]))
    for m in sizes:
        for t in threads:
            o = rates[("ours", m, t)]
            line = f"{m:>5} {t:>3}  {spread([v / 1e9 for v in o], '%.1f'):<18} " \
                   f"{spread(ratio_to_limit[(m, t)], '%.2f'):<18}"
            for n in names[1:]:
                q = rates[(n, m, t)]
                ratio = spread([x / y for x, y in zip(o, q)], '%.2f')
                line += f" {spread([v / 1e9 for v in q], '%.1f'):<18} {ratio:<18}"
            print(line)
    if a.json:
        with open(a.json, "w") as f:
            rows = [{"mib": m, "threads": t, "limit_GBps": [v / 1e9 for v in limit[(m, t)]],
                     **{n + "_GBps": [v / 1e9 for v in rates[(n, m, t)]] for n in names}}
                    for m in sizes for t in threads]
            json.dump({"cpus": cpu_text(cpus), "memtester_bytes_per_byte": per_byte, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
