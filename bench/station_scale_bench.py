#!/usr/bin/python3
"""The station at a line's scale, over the scripted adb client
(tests/station/fake_adb.py, each phone a folder; the pushed tester is
tests/station/fake_tester.py, never ramcheck_mode):

1. `ramcheck-station run` on PHONES scripted phones at once (default 100
   and 300; every tenth fails, the rest pass; each tester runs SECONDS),
   its output piped as on a line's CI. Printed: the wall time; how long
   after the last tester ended the session ended (the margin); the peak
   memory of the whole process tree under the station (the sum of every
   process's resident set and of its proportional set, sampled every
   0.2 s), the station's own peak, and the peak number of its child
   processes. The scripted phones' testers run detached, as on phones,
   outside the station's tree: they are not counted.
2. `ramcheck-station show` on generated stores: SQLITE phones in SQLite
   (default 300,000) and POSTGRESQL phones in a throw-away PostgreSQL
   server (default 70,000; tests/station/support.py starts it): the time
   of each view, as CSV, the whole command.

usage: bench/station_scale_bench.py [--phones 100,300] [--seconds 20] [--poll 5]
           [--sqlite 300000] [--postgresql 70000] [--skip-run] [--skip-stores] [--out DIR]
For the 2-core figure: taskset -c 0,1 bench/station_scale_bench.py ...
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages
sys.path.insert(0, os.path.join(PROJECT, "tests", "station"))

import support  # noqa: E402

FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")
PAGE = os.sysconf("SC_PAGE_SIZE")


def fixture(name, serial):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read().replace(b"ro.boot.serialno=VPHONE0001", f"ro.boot.serialno={serial}".encode())


def tree(root):
    """The pids of ROOT and all its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


def memory(pid):
    """(resident, proportional) bytes of PID, or None when it has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = {line.split(":")[0]: int(line.split()[1]) for line in f if line.split()[-1] == "kB"}
        return fields["Rss"] * 1024, fields["Pss"] * 1024
    except (OSError, KeyError, ValueError, IndexError):
        return None


class Sampler(threading.Thread):
    """Peaks of the process tree under PID, sampled until stopped."""

    def __init__(self, pid, every=0.2):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.stop = threading.Event()
        self.rss = self.pss = self.own = self.children = self.threads = 0

    def run(self):
        while not self.stop.is_set():
            pids = tree(self.pid)
            rss = pss = 0
            for pid in pids:
                m = memory(pid)
                if m:
                    rss, pss = rss + m[0], pss + m[1]
                    if pid == self.pid:
                        self.own = max(self.own, m[0])
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
            except (OSError, StopIteration):
                threads = 0
            self.rss, self.pss = max(self.rss, rss), max(self.pss, pss)
            self.children = max(self.children, len(pids) - 1)
            self.threads = max(self.threads, threads)
            self.stop.wait(self.every)


def run_phones(count, seconds, poll, out):
    lab = support.FakeLab(os.path.join(out, "lab"))
    serials = [f"LINE{i:04d}" for i in range(count)]
    for i, serial in enumerate(serials):
        if i % 10 == 9:
            lab.add(serial, fixture("weak_bit.log", serial), seconds=seconds, status=1)
        else:
            lab.add(serial, fixture("clean.log", serial), seconds=seconds)
    station_out = os.path.join(out, "station")
    argv = [support.STATION, "run", "--cycles", "3:1", "--adb", support.FAKE_ADB, "--arm64", support.FAKE_TESTER,
            "--out", station_out, "--poll", str(poll), "--station", "bench"]
    for s in serials:
        argv += ["--serial", s]
    log = open(os.path.join(out, "station.out"), "w")
    t0 = time.time()
    proc = subprocess.Popen(argv, env=lab.env(), stdout=log, stderr=subprocess.STDOUT)
    sampler = Sampler(proc.pid)
    sampler.start()
    try:
        status = proc.wait(timeout=3600)
    finally:
        sampler.stop.set()
        sampler.join()
        lab.stop()
        log.close()
    wall = time.time() - t0
    ends = [t for s in serials for what, _, t in lab.testers(s) if what == "end"]
    session = sorted(os.listdir(station_out))
    session = [n for n in session if os.path.isfile(os.path.join(station_out, n, "session.json"))][-1]
    with open(os.path.join(station_out, session, "session.json")) as f:
        phones = json.load(f)["phones"]
    verdicts = {}
    for p in phones:
        verdicts[p.get("verdict")] = verdicts.get(p.get("verdict"), 0) + 1
    with open(os.path.join(out, "station.out")) as f:
        lines = sum(1 for _ in f)
    return {"phones": count, "status": status, "wall": wall, "margin": t0 + wall - max(ends) if ends else None,
            "first_end": min(ends) - t0 if ends else None, "last_end": max(ends) - t0 if ends else None,
            "rss": sampler.rss, "pss": sampler.pss, "own": sampler.own, "children": sampler.children,
            "threads": sampler.threads, "verdicts": verdicts, "lines": lines}


def mb(n):
    return f"{n / 1e6:,.0f} MB"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--phones", default="100,300")
    p.add_argument("--seconds", type=float, default=20, help="each tester's run (default 20)")
    p.add_argument("--poll", type=float, default=5, help="the station's --poll (default 5)")
    p.add_argument("--sqlite", type=int, default=300_000)
    p.add_argument("--postgresql", type=int, default=70_000)
    p.add_argument("--skip-run", action="store_true")
    p.add_argument("--skip-stores", action="store_true")
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-scale-bench"))
    a = p.parse_args()
    shutil.rmtree(a.out, ignore_errors=True)
    cores = len(os.sched_getaffinity(0))
    print(f"station_scale_bench: {cores} cores, load average {os.getloadavg()[0]:.1f}", flush=True)
    if not a.skip_run:
        for count in [int(x) for x in a.phones.split(",") if x]:
            r = run_phones(count, a.seconds, a.poll, os.path.join(a.out, f"run-{count}"))
            print(f"  {count} phones: exit status {r['status']}, {r['verdicts']}; wall {r['wall']:.1f} s, the "
                  f"testers ended from {r['first_end']:.1f} s to {r['last_end']:.1f} s, the session "
                  f"{r['margin']:.1f} s after the last; peak of the tree {mb(r['rss'])} resident "
                  f"({mb(r['pss'])} proportional), the station {mb(r['own'])} with {r['threads']} threads, "
                  f"{r['children']} children at most; {r['lines']} lines of output", flush=True)
    if not a.skip_stores:
        import store_bench
        store_bench.main(a.sqlite, a.postgresql, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
