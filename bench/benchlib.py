"""What the benchmarks that compare the engine with peer testers share
(bench/peers.py, bench/phone_bench.py): the CPUs everything runs on, our
engine_bench's rows, the peers' memory traffic per second, counted the same
way as ours (the bytes their tests read plus the bytes they write in the
memory under test), and the min / median / max they print.

How each peer's traffic is counted:
- stressapptest (Debian's): its own figure, "Stats: Completed: N M in S s":
  N MiB moved by its copy threads in S seconds. valgrind's DHAT over its
  test memory shows N counts every byte its copy threads read plus every
  byte they write (a copy of B bytes adds 2B), and nothing of its fill
  before the run or its check after it, which S does not time either.
- memtester (Debian's): THREADS processes, each testing MiB / THREADS for one
  loop of its whole list, timed from the first start to the last exit. Its
  bytes read plus written per byte of buffer are measured with DHAT
  (memtester_traffic_per_byte: the slope between two buffer sizes, so what
  does not grow with the buffer drops out) and multiplied by the buffer.
"""
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

MIB = 1 << 20
HERE = os.path.dirname(os.path.realpath(__file__))
BENCH = os.path.join(os.path.dirname(HERE), "build", "host", "bench", "engine_bench")


def cpu_list(text=None):
    """The CPUs to run on, in order: TEXT ("0-3,8"), else those this process may use."""
    if not text:
        return sorted(os.sched_getaffinity(0))
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def pinned(cpus):
    """A preexec_fn that keeps a child (and what it starts) on CPUS."""
    return lambda: os.sched_setaffinity(0, cpus)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def engine_row(bench, case, cpus, rounds=3):
    """engine_bench's row for CASE ("--pass=256:8", "--cycle=40:36:8"),
    thread k on cpus[k]: its per-round figures under "value", "ratio" ..."""
    out = subprocess.run([bench, case, f"--cpus={cpu_text(cpus)}", f"--rounds={rounds}", "--json"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out)["rows"][0]


def stressapptest(mib, threads, cpus, seconds=5):
    """Bytes per second of memory traffic that stressapptest reports for MIB
    MiB and THREADS copy threads over SECONDS, on the first THREADS CPUS."""
    out = subprocess.run(["stressapptest", "-M", str(mib), "-m", str(threads), "-s", str(seconds)], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         preexec_fn=pinned(cpus[:threads])).stdout
    m = re.search(r"Stats: Completed: ([0-9.]+)M in ([0-9.]+)s", out)
    if not m:
        raise SystemExit("no rate in stressapptest's output:\n" + out[-2000:])
    return float(m.group(1)) * MIB / float(m.group(2))


def _dhat_traffic(buffer_bytes, d):
    """Bytes memtester reads and writes in its buffer in one loop over BUFFER_BYTES."""
    profile = os.path.join(d, f"dhat-{buffer_bytes}.json")
    subprocess.run(["valgrind", "--tool=dhat", f"--dhat-out-file={profile}", "memtester", f"{buffer_bytes}B", "1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(profile) as f:
        points = json.load(f)["pps"]
    buffer = max(points, key=lambda p: p.get("tb", 0))  # the test buffer: by far the largest block
    return buffer["rb"] + buffer["wb"]


def memtester_traffic_per_byte():
    """Bytes memtester reads and writes per byte of its buffer in one loop:
    the slope of its traffic between buffers of 2 and 4 MiB (valgrind DHAT)."""
    with tempfile.TemporaryDirectory() as d:
        small, large = _dhat_traffic(2 * MIB, d), _dhat_traffic(4 * MIB, d)
    return (large - small) / (2 * MIB)


def memtester(mib, threads, cpus, per_byte):
    """Bytes per second of memory traffic of THREADS memtester processes on
    MIB MiB in all, process k on cpus[k], one loop each."""
    share = mib * MIB // threads
    start = time.monotonic()
    procs = [subprocess.Popen(["memtester", f"{share}B", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              preexec_fn=pinned([cpus[k % len(cpus)]])) for k in range(threads)]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit(f"memtester ended with status {p.returncode}")
    return per_byte * share * threads / (time.monotonic() - start)


def spread(values, fmt):
    """'min / median / max' of VALUES, each formatted with FMT."""
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))
