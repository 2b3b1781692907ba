"""Emulated phones reached as a line reaches its phones: each a run of
tools/emu/emu --idle (it boots and waits, starting no program) with its
adb daemon behind a loopback port of its own (outside 5554-5585), and
Debian's real adb client with a server of the test's own (a private port,
HOME in a folder of the test's: tests/adbd/adbtest.py). The station only
ever gets the serials of these phones, each checked first to be the
emulated phone's guest, so no tester runs anywhere else. Each phone is
ended by its tool's pid (SIGTERM: the tool ends its QEMU and writes the
summary), its process group only if that fails."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tests", "adbd"))

import adbtest  # noqa: E402

EMU = os.path.join(PROJECT, "tools", "emu", "emu")
STATION = os.path.join(PROJECT, "tools", "station", "ramcheck-station")
GUEST_MARK = "/.ramcheck-emu-guest"  # in the guest's initramfs only


def phone_port():
    port = adbtest.free_port()
    while 5554 <= port <= 5585:  # the ports an adb server probes for emulators
        port = adbtest.free_port()
    return port


class Phone:
    """One emulated phone for adb: `tools/emu/emu --idle --adb-port PORT` and
    the options given, in the folder OUT."""

    def __init__(self, name, out, *options, timeout=420):
        self.name = name
        self.port = phone_port()
        self.serial = f"127.0.0.1:{self.port}"
        self.out = os.path.join(out, name)
        os.makedirs(out, exist_ok=True)
        self.tool_log = open(self.out + ".tool.txt", "w")
        self.proc = subprocess.Popen(
            [sys.executable, EMU, "--idle", "--adb-port", str(self.port), "--out", self.out, "--frame-interval", "0",
             "--timeout", str(timeout), "-q", "--prop", f"ro.boot.serialno={name}", *options],
            stdin=subprocess.DEVNULL, stdout=self.tool_log, stderr=subprocess.STDOUT, start_new_session=True)

    def share(self, *parts):
        return os.path.join(self.out, "share", *parts)

    def summary(self):
        with open(os.path.join(self.out, "summary.json")) as f:
            return json.load(f)

    def read(self, *parts):
        try:
            with open(self.share(*parts), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Ends the tool this object started (it ends its QEMU by pid)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)  # the tool's own group: it and its QEMU
                self.proc.wait()
        self.tool_log.close()
        return self.proc.returncode


def start_phones(specs, out, timeout=420):
    """Phones of SPECS ({name: [emu options]}) booting at once; each ends by
    itself after TIMEOUT seconds (a test killed leaves none for longer)."""
    return {name: Phone(name, out, *options, timeout=timeout) for name, options in specs.items()}


def wait_listed(adb, phones, timeout=180):
    """Connects each phone (adb connect) until `adb devices -l` lists it in
    a settled state; {name: its line}."""
    lines = {}
    threads = [threading.Thread(target=lambda p=p: lines.__setitem__(p.name, adb.connect(p.serial, timeout)))
               for p in phones]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return lines


def guests_only(adb, phones):
    """The serials of PHONES that are the emulated phone's guest (its
    initramfs's mark is there); the test stops unless all are."""
    for p in phones:
        r = adb.run("shell", f"test -e {GUEST_MARK} && echo guest", serial=p.serial, timeout=30)
        if r.stdout.decode().strip() != "guest":
            raise RuntimeError(f"{p.serial} is not an emulated phone's guest: no tester is started there")
    return [p.serial for p in phones]


def run_station(adb, serials, out, program, *options, timeout=600):
    """ramcheck-station run over adb on SERIALS alone, with PROGRAM as the
    arm64 build and the test's own adb server; (CompletedProcess, seconds)."""
    argv = [STATION, "run", "--out", out, "--station", "adb-line", "--arm64", program, *options]
    for s in serials:
        argv += ["--serial", s]
    t0 = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=adb.env)
    return done, time.monotonic() - t0


def session_dir(out):
    return next(os.path.join(out, d) for d in sorted(os.listdir(out)) if os.path.isdir(os.path.join(out, d)))


def final_lines(stdout):
    """{serial: the station's last progress line for it}."""
    found = {}
    for line in stdout.splitlines():
        if line.startswith("[") and "] " in line:
            words = line.split("] ", 1)[1].split()
            if words:
                found[words[0]] = line
    return found
