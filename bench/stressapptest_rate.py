"""The peer tester's own figure of memory traffic, for the benchmarks that
compare the engine with it (bench/peers.py, bench/phone_bench.py)."""
import re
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
