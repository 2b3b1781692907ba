"""What the benchmarks that compare the engine with a peer tester share
(bench/peers.py, bench/phone_bench.py): the peer's own figure of memory
traffic, and the min / median / max they print."""
import re
import statistics
import subprocess

MIB = 1 << 20


def stressapptest(mib, threads, seconds=5):
    """Bytes per second that Debian's stressapptest reports for MIB MiB and
    THREADS copy threads over SECONDS ("Stats: Completed: ... MB/s": what
    its copy threads read and write)."""
    out = subprocess.run(["stressapptest", "-M", str(mib), "-m", str(threads), "-s", str(seconds)], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    m = re.search(r"Stats: Completed: [0-9.]+M in [0-9.]+s ([0-9.]+)MB/s", out)
    if not m:
        raise SystemExit("no rate in stressapptest's output:\n" + out[-2000:])
    return float(m.group(1)) * MIB


def spread(values, fmt):
    """'min / median / max' of VALUES, each formatted with FMT."""
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))
