#!/usr/bin/env python3
"""The adb daemon on the emulated phone (tools/emu/emu --adb-port), through
QEMU's user network, with Debian's real adb client and a server of the
test's own: the forward listens on 127.0.0.1 only and the guest reaches
nothing beyond it; `adb devices -l` lists the phone with the model of the
guest's property table; a shell command with its exit status; pushes and
pulls on the share's /data/local/tmp and the guest's own /tmp, modes kept,
with their rates; the daemon killed comes back (the guest's init starts it
again); `adb reboot` restarts the guest.

usage: emu_test.py --build DIR --out DIR"""
import argparse
import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import time
import unittest

import adbtest

EMU = os.path.join(adbtest.PROJECT, "tools", "emu", "emu")
ARGS = None
MODEL = "Emu adb phone"


def listeners(port):
    """The local addresses of the machine's TCP sockets listening on PORT."""
    found = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                addr, p = local.split(":")
                if state == "0A" and int(p, 16) == port:
                    found.append(socket.inet_ntoa(bytes.fromhex(addr)[::-1]) if len(addr) == 8 else "v6:" + addr)
    return found


class EmulatedPhone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        port = adbtest.free_port()
        while 5554 <= port <= 5585:
            port = adbtest.free_port()
        cls.port, cls.serial = port, f"127.0.0.1:{port}"
        cls.out = os.path.realpath(ARGS.out)
        cls.emu = subprocess.Popen(
            [sys.executable, EMU, "-q", "--out", cls.out, "--timeout", "240", "--frame-interval", "0", "--booted",
             "--program", os.path.join(ARGS.build, "ramcheck_mode", "ramcheck_mode"), "--adb-port", str(port),
             "--prop", f"ro.product.model={MODEL}"])  # no run argument: the menu waits for keys
        cls.adb = adbtest.Adb()
        cls.line = cls.adb.connect(cls.serial, timeout=150)
        cls.rates = {}

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.emu.poll() is None:
                cls.emu.wait(240)
        finally:
            cls.adb.close()
        with open(os.path.join(cls.out, "adb-rates.json"), "w") as f:
            json.dump(cls.rates, f, indent=1)
        print("rates (MB/s): " + json.dumps(cls.rates), flush=True)

    def adb_run(self, *args, **kw):
        return self.adb.run(*args, serial=self.serial, **kw)

    def shell(self, command):
        r = self.adb_run("shell", command)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_1_forward_on_loopback_only(self):
        with open(os.path.join(self.out, "qemu-command.txt")) as f:
            self.assertIn(f"-netdev user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:5555", f.read())
        self.assertEqual(listeners(self.port), ["127.0.0.1"])
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.2", self.port)), 0, "reachable on another address")

    def test_2_listed_with_the_guests_model(self):
        self.assertIsNotNone(self.line, "never connected")
        self.assertEqual(self.line.split()[1], "device", self.line)
        self.assertIn("model:Emu_adb_phone", self.line)

    def test_3_shell_in_the_guest(self):
        r = self.adb_run("shell", "uname -m; getprop ro.product.model; ip -4 addr show eth0 | grep -o 'inet [0-9./]*'; "
                         "exit 3")
        self.assertEqual((r.stdout.decode(), r.returncode), (f"aarch64\n{MODEL}\ninet 10.0.2.15/24\n", 3))

    def test_4_guest_reaches_nothing_beyond_the_forward(self):
        with socket.socket() as host:
            host.bind(("127.0.0.1", 0))
            host.listen()
            host.settimeout(0.5)
            port = host.getsockname()[1]
            said = self.shell(f"nc -w 3 10.0.2.2 {port} </dev/null; echo status=$?")
            self.assertNotIn("status=0", said)
            with self.assertRaises(socket.timeout):
                host.accept()

    def test_5_push_and_pull_with_rates(self):
        rng = random.Random(5)
        local = os.path.join(self.out, "push.bin")
        size = 16 * 2**20 + 4321
        data = rng.randbytes(size)
        with open(local, "wb") as f:
            f.write(data)
        os.chmod(local, 0o751)
        for where in ("/data/local/tmp", "/tmp"):
            with self.subTest(where=where):
                remote = f"{where}/adb-push.bin"
                t0 = time.monotonic()
                r = self.adb_run("push", local, remote, timeout=120)
                push_s = time.monotonic() - t0
                self.assertEqual(r.returncode, 0, r.stderr)
                said = self.shell(f"stat -c '%s %a' {remote}; md5sum < {remote}").split()
                self.assertEqual(said[:3], [str(size), "751", hashlib.md5(data).hexdigest()])
                back = os.path.join(self.out, "pulled.bin")
                t0 = time.monotonic()
                r = self.adb_run("pull", "-a", remote, back, timeout=120)
                pull_s = time.monotonic() - t0
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(os.stat(back).st_mode & 0o777, 0o751)
                os.remove(back)
                self.shell(f"rm {remote}")
                mb = size / 1e6
                self.rates[where] = {"push": round(mb / push_s, 1), "pull": round(mb / pull_s, 1)}

    def test_6_killed_daemon_comes_back(self):
        before = self.shell("cat /tmp/adbd.pid").strip()
        self.adb_run("shell", "kill $(cat /tmp/adbd.pid)", timeout=20)
        line = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.adb.connect(self.serial, timeout=10)
            if line and line.split()[1] == "device" and self.adb_run("shell", "true").returncode == 0:
                break
        self.assertNotEqual(self.shell("cat /tmp/adbd.pid").strip(), before)

    def test_7_reboot_restarts_the_guest(self):
        self.adb_run("reboot", timeout=30)
        self.assertEqual(self.emu.wait(120), 0)  # QEMU runs with -no-reboot: the restart ends it
        with open(os.path.join(self.out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["ended"]["kind"], "restart")
        self.assertIn(f"127.0.0.1:{self.port}", summary["adb"])
        with open(os.path.join(self.out, "share", "guest", "adbd.log")) as f:
            self.assertIn("restart asked for", f.read())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="an arm64 phone build tree (ramcheck_mode/ramcheck_mode)")
    p.add_argument("--out", required=True)
    ARGS, rest = p.parse_known_args()
    os.makedirs(os.path.dirname(os.path.realpath(ARGS.out)), exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
