#!/usr/bin/python3
"""The run report over a generated log of about MB megabytes (default 300):
a clean dump, then cycle lines and failure reports at ever new addresses,
with NUL blocks and cut lines between. Prints the time, the throughput and
the report's peak memory (its own process), so a change that stops
streaming or lets the state grow shows at once.

usage: bench/report_bench.py [MB]
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "tools", "report", "ramcheck-report")
CLEAN = os.path.join(os.path.dirname(HERE), "tests", "report", "fixtures", "clean.log")


def generate(path, megabytes):
    with open(CLEAN, "rb") as f:
        head = f.read()
    with open(path, "wb") as f:
        f.write(head)
        cycle, addr = 0, 0x100000
        while f.tell() < megabytes << 20:
            block = []
            for _ in range(2000):
                block.append(b"-ddr_random_value_test-\tfill failure at addr 0x0x%x (virt 0x0x7f%010x) "
                             b"is 0x%08x (intended 0x%08x)\n" % (addr, addr, addr ^ 8, addr))
                addr += 4
            block.append(b"20260101-00:00:00 -- Test Cycle#%5d, settings (CHGR=usb, B=87%%,31.2C,4.213v, "
                         b"ON:0-7, 0.7Ghz:0.9Ghz, inter, memsize=72, cycles=%d, errcnt=%d, ts0=31, ts1=40)\n"
                         % (cycle, cycle, cycle))
            block.append(b"\0" * 5000 + b"\n" + b"-ddr_random_value_test-\tfill fail\n")
            f.write(b"".join(block))
            cycle += 1


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "huge.log")
        generate(log, megabytes)
        size = os.path.getsize(log)
        start = time.monotonic()
        done = subprocess.run([TOOL, "--brief", log], stdout=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"log:        {size / 2**20:.0f} MB")
    print(f"time:       {seconds:.1f} s ({size / 2**20 / seconds:.1f} MB/s)")
    print(f"peak RSS:   {peak:.0f} MB (the report's process)")
    print(f"verdict:    {done.stdout.splitlines()[0] if done.stdout else '(none)'}")


if __name__ == "__main__":
    main()
