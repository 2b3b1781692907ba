#!/usr/bin/python3
"""The station's time per phone over the real adb client against its
emulated transport, on the same three emulated phones (a booted phone with
a stuck bit injected, a booted phone, and one started before boot
completed, whose run ends in its restart), and the adb daemon's push and
pull rates. Each round, one after the other:

- adb: three `tools/emu/emu --idle` phones booted and listed (their boot
  timed apart: a line's phones are on before the station starts), 16 MiB
  pushed to and pulled from one phone's /data/local/tmp (the host's share
  over 9p) and its /tmp (the guest's tmpfs), then `ramcheck-station run
  --cycles 2:1` over adb on the three (the restarting one with
  --restart-boots, so it comes back);
- emulated: `ramcheck-station run --cycles 2:1 --emu ...` on the same three,
  each phone a boot of its own started by the station.

A phone's time is the station's own, from its first step to its verdict
(its last progress line); the station's is the whole command. min / median
/ max over the rounds. The phones and the adb server are the test's own
(tests/station/adb_phones.py): private server port, HOME of its own.

usage: bench/station_bench.py [--rounds 3] [--build build/emu] [--out DIR]
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "tests", "station"))

import adb_phones  # noqa: E402
from benchlib import spread  # noqa: E402

ADB_PHONES = {"FAIL": ["--booted", "--inject"], "PASS": ["--booted"], "RESTART": ["--restart-boots"]}
EMU_PHONES = ["FAIL:inject", "PASS", "RESTART:unbooted"]
VERDICTS = {"FAIL": "FAIL", "PASS": "PASS", "RESTART": "PASS"}
SIZE = 16 * 2**20


def phone_seconds(stdout, names):
    """{name: seconds} of each phone's last progress line ("... PASS ... 0:14")."""
    last = adb_phones.final_lines(stdout)
    found = {}
    for serial, name in names.items():
        m = re.search(r"(\d+):(\d\d)$", last.get(serial, ""))
        words = last.get(serial, "").split("] ", 1)[-1].split()
        if not m or len(words) < 2 or words[1] != VERDICTS[name]:
            raise SystemExit(f"station_bench: {name} ({serial}) did not end {VERDICTS[name]}: {last.get(serial)}")
        found[name] = int(m.group(1)) * 60 + int(m.group(2))
    return found


def rates(adb, serial, work):
    """MB/s of adb push and pull of SIZE random bytes, per place on the phone."""
    local = os.path.join(work, "rate.bin")
    data = random.Random(5).randbytes(SIZE)
    with open(local, "wb") as f:
        f.write(data)
    found = {}
    for where in ("/data/local/tmp", "/tmp"):
        remote = f"{where}/rate.bin"
        t0 = time.monotonic()
        pushed = adb.run("push", local, remote, serial=serial, timeout=120)
        push_s = time.monotonic() - t0
        back = os.path.join(work, "back.bin")
        t0 = time.monotonic()
        pulled = adb.run("pull", remote, back, serial=serial, timeout=120)
        pull_s = time.monotonic() - t0
        with open(back, "rb") as f:
            same = hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
        if pushed.returncode or pulled.returncode or not same:
            raise SystemExit(f"station_bench: the copy to {where} failed: {pushed.stdout} {pulled.stdout}")
        adb.run("shell", f"rm {remote}", serial=serial)
        found[where] = (SIZE / 1e6 / push_s, SIZE / 1e6 / pull_s)
    return found


def over_adb(program, out):
    adb = adb_phones.adbtest.Adb()
    t0 = time.monotonic()
    phones = adb_phones.start_phones(ADB_PHONES, os.path.join(out, "phones"))
    try:
        listed = adb_phones.wait_listed(adb, phones.values())
        boot = time.monotonic() - t0
        if any(not line or line.split()[1] != "device" for line in listed.values()):
            raise SystemExit(f"station_bench: phones not listed: {listed}")
        serials = adb_phones.guests_only(adb, phones.values())
        copied = rates(adb, phones["PASS"].serial, out)
        done, seconds = adb_phones.run_station(adb, serials, os.path.join(out, "station"), program,
                                               "--cycles", "2:1", "--poll", "1", "--timeout", "240")
    finally:
        for p in phones.values():
            p.stop()
        adb.close()
    return boot, seconds, phone_seconds(done.stdout, {p.serial: n for n, p in phones.items()}), copied


def emulated(program, out):
    argv = [adb_phones.STATION, "run", "--out", os.path.join(out, "station"), "--cycles", "2:1", "--poll", "1",
            "--timeout", "240", "--arm64", program]
    for p in EMU_PHONES:
        argv += ["--emu", p]
    t0 = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    return time.monotonic() - t0, phone_seconds(done.stdout, {n: n for n in VERDICTS})


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--build", default=os.path.join(PROJECT, "build", "emu"), help="an arm64 phone build tree")
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-bench"))
    a = p.parse_args()
    program = os.path.join(a.build, "ramcheck_mode", "ramcheck_mode")
    shutil.rmtree(a.out, ignore_errors=True)
    rows = {"adb": [], "emu": []}
    for r in range(a.rounds):
        boot, seconds, phones, copied = over_adb(program, os.path.join(a.out, f"adb-{r}"))
        rows["adb"].append((boot, seconds, phones, copied))
        e_seconds, e_phones = emulated(program, os.path.join(a.out, f"emu-{r}"))
        rows["emu"].append((e_seconds, e_phones))
        print(f"  round {r + 1}: over adb: boot {boot:.1f} s, station {seconds:.1f} s, phones {phones}, "
              f"MB/s (push, pull) {({k: (round(x), round(y)) for k, (x, y) in copied.items()})}; "
              f"emulated: station {e_seconds:.1f} s, phones {e_phones}", flush=True)
    n = a.rounds
    print(f"\nmin / median / max over {n} rounds:")
    print(f"  over adb: three phones booted and listed in {spread([x[0] for x in rows['adb']], '%.1f')} s, "
          f"then the station {spread([x[1] for x in rows['adb']], '%.1f')} s")
    for name in VERDICTS:
        print(f"    {name}: {spread([x[2][name] for x in rows['adb']], '%.0f')} s")
    print(f"  emulated: the station {spread([x[0] for x in rows['emu']], '%.1f')} s (each phone's boot in it)")
    for name in VERDICTS:
        print(f"    {name}: {spread([x[1][name] for x in rows['emu']], '%.0f')} s")
    for where in ("/data/local/tmp", "/tmp"):
        print(f"  {where}: push {spread([x[3][where][0] for x in rows['adb']], '%.0f')} MB/s, "
              f"pull {spread([x[3][where][1] for x in rows['adb']], '%.0f')} MB/s ({SIZE >> 20} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
