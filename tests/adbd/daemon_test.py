#!/usr/bin/env python3
"""The emulated phone's adb daemon (tools/emu/adbd) on the host, as the
first process of the sandbox, against Debian's real adb client: the banner
in `adb devices -l`, shells with and without a command and their exit
status, exec-out, pushes and pulls with modes kept, several streams at
once, root:, the unauthorized phone, and reboot: ending the sandbox. A raw
client of our own checks what the real one does not show: one WRTE in
flight per stream, none larger than the host's offer.

usage: daemon_test.py --adbd PATH [unittest options]"""
import argparse
import hashlib
import os
import random
import shutil
import struct
import sys
import tempfile
import unittest

import adbtest
from adbtest import OKAY, WRTE

ADBD = None
PROJECT = adbtest.PROJECT


class WithClient(unittest.TestCase):
    """One daemon and one adb server for the class; the device connected."""

    daemon_args = ()

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="adbd-test-")
        cls.daemon = adbtest.SandboxedDaemon(ADBD, *cls.daemon_args)
        cls.adb = adbtest.Adb()
        cls.line = cls.adb.connect(cls.daemon.serial)

    @classmethod
    def tearDownClass(cls):
        cls.adb.close()
        cls.daemon.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def adb_run(self, *args, **kw):
        return self.adb.run(*args, serial=self.daemon.serial, **kw)

    def shell(self, command):
        r = self.adb_run("shell", command)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()


class Device(WithClient):
    @classmethod
    def setUpClass(cls):
        # The guest's property table; the option after it wins for the device.
        cls.props_dir = tempfile.mkdtemp(prefix="adbd-props-", dir=os.path.join(PROJECT, "build"))
        path = os.path.join(cls.props_dir, "properties")
        with open(path, "w") as f:
            f.write("ro.product.name=table_name\nro.product.model=First model\nro.product.model=Test phone 2\n"
                    "ro.product.device=table_device\n")
        cls.daemon_args = ("--props", path, "--device", "optdev")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.props_dir, ignore_errors=True)

    def test_listed_with_its_properties(self):
        self.assertIsNotNone(self.line, self.daemon.log())
        words = self.line.split()
        self.assertEqual(words[1], "device", self.line)
        self.assertIn("product:table_name model:Test_phone_2 device:optdev", self.line)

    def test_shell_commands(self):
        # (arguments, standard input, output, errors, exit status)
        cases = [
            (["shell", "echo out; echo err >&2; exit 3"], None, "out\n", "err\n", 3),
            (["shell", "true"], None, "", "", 0),
            (["shell", "kill -9 $$"], None, "", "", 137),
            # -x: the plain stream, as a client without shell_v2 has it: no status.
            (["shell", "-x", "echo plain; exit 4"], None, "plain\n", "", 0),
            # No command: the shell reads its commands from standard input.
            (["shell"], b"echo hi; exit 5\n", "hi\n", "", 5),
            (["shell", "-T", "read x; echo got $x"], b"line\n", "got line\n", "", 0),
        ]
        for args, stdin, out, err, status in cases:
            with self.subTest(args=args):
                r = self.adb_run(*args, input=stdin if stdin is not None else b"")
                self.assertEqual((r.stdout.decode(), r.stderr.decode(), r.returncode), (out, err, status))

    def test_shell_under_a_terminal(self):
        r = self.adb_run("shell", "-tt", "tty; echo $TERM; exit 6", input=b"")
        lines = r.stdout.decode().replace("\r", "").split("\n")
        self.assertRegex(lines[0], r"^/dev/pts/\d+$")
        self.assertEqual(r.returncode, 6)
        # An interactive shell: commands typed, the session's end.
        r = self.adb_run("shell", "-tt", input=b"echo typed-$((6*7))\nexit 9\n")
        self.assertIn("typed-42", r.stdout.decode())
        self.assertEqual(r.returncode, 9)

    def test_exec_out_is_binary_clean(self):
        r = self.adb_run("exec-out", "printf 'a\\r\\nb\\0\\377'; head -c 300000 /dev/zero | tr '\\0' '\\n'")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"a\r\nb\0\xff" + b"\n" * 300000)

    def test_root_answers_as_already_root(self):
        r = self.adb_run("root")
        self.assertEqual(r.stdout.decode(), "adbd is already running as root\n")
        self.assertEqual(self.shell("id -u").strip(), "0")

    def test_push_and_pull_keep_bytes_and_modes(self):
        rng = random.Random(31)
        work = tempfile.mkdtemp(dir=self.work)
        # (size, mode): empty, one chunk exactly, an odd size of several MB.
        for size, mode in ((0, 0o600), (65536, 0o644), (8 * 2**20 + 12345, 0o751)):
            with self.subTest(size=size):
                local = os.path.join(work, f"f{size}")
                data = rng.randbytes(size)
                with open(local, "wb") as f:
                    f.write(data)
                os.chmod(local, mode)
                os.utime(local, (1600000000, 1600000000))
                # The first makes the folders; into a folder, the client adds the name.
                remote = f"/tmp/push/deeper/f{size}"
                r = pushed = self.adb_run("push", local, remote if size == 0 else "/tmp/push/deeper/")
                self.assertEqual(r.returncode, 0, r.stderr)
                said = self.shell(f"stat -c '%s %a %Y' {remote}; md5sum < {remote}").split()
                self.assertEqual(said[:4], [str(size), f"{mode:o}", "1600000000", hashlib.md5(data).hexdigest()])
                back = os.path.join(work, f"back{size}")
                r = self.adb_run("pull", "-a", remote, back)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), data)
                if size > 2**20:  # the client's own rates
                    for said in (pushed, r):
                        print(f"\n  {said.stdout.decode().strip()}", end="", flush=True)
                st = os.stat(back)
                self.assertEqual((st.st_mode & 0o777, int(st.st_mtime)), (mode, 1600000000))
        self.assertEqual(self.shell("ls -a /tmp/push/deeper").split(), [".", "..", "f0", "f65536", "f8400953"])

    def test_folders_and_links_both_ways(self):
        work = tempfile.mkdtemp(dir=self.work)
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, text in (("a", "one\n"), ("sub/b", "two\n")):
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        os.symlink("a", os.path.join(tree, "link"))
        self.assertEqual(self.adb_run("push", tree, "/tmp/tree").returncode, 0)
        self.assertEqual(self.shell("cat /tmp/tree/a /tmp/tree/sub/b; readlink /tmp/tree/link"), "one\ntwo\na\n")
        r = self.adb_run("pull", "/tmp/tree", os.path.join(work, "back"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(work, "back", "sub", "b")) as f:
            self.assertEqual(f.read(), "two\n")

    def test_failed_transfers_say_why(self):
        r = self.adb_run("pull", "/tmp/no-such-file", os.path.join(self.work, "x"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("does not exist", (r.stdout + r.stderr).decode())
        self.shell("echo x > /tmp/plain")
        local = os.path.join(tempfile.mkdtemp(dir=self.work), "f")
        with open(local, "w") as f:
            f.write("data")
        r = self.adb_run("push", local, "/tmp/plain/under/f")  # a folder where a file is
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("cannot make its folder", (r.stdout + r.stderr).decode())
        self.assertEqual(self.shell("cat /tmp/plain"), "x\n")

    def test_shells_while_a_push_goes(self):
        local = os.path.join(tempfile.mkdtemp(dir=self.work), "big")
        with open(local, "wb") as f:
            f.write(os.urandom(16 * 2**20))
        slow = self.adb.popen("shell", "sleep 1; echo slow-done", serial=self.daemon.serial,
                              stdout=adbtest.subprocess.PIPE)
        push = self.adb.popen("push", local, "/tmp/busy/big", serial=self.daemon.serial,
                              stdout=adbtest.subprocess.DEVNULL)
        quick = [self.shell(f"echo quick-{i}") for i in range(5)]
        self.assertEqual(quick, [f"quick-{i}\n" for i in range(5)])
        self.assertEqual(push.wait(60), 0)
        self.assertEqual(slow.communicate(timeout=30)[0], b"slow-done\n")
        self.assertEqual(self.shell("stat -c %s /tmp/busy/big").strip(), str(16 * 2**20))


class FlowControl(unittest.TestCase):
    """What the daemon sends, seen on the wire."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = adbtest.SandboxedDaemon(ADBD)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_one_write_in_flight_each_within_the_hosts_offer(self):
        raw = adbtest.Raw(self.daemon.port, maxdata=4096)
        self.assertEqual(raw.banner.split(b";features=")[1], b"shell_v2")
        ids = raw.open("exec:head -c 100000 /dev/zero")
        first = raw.expect(WRTE)
        self.assertLessEqual(len(first[3]), 4096)
        self.assertIsNone(raw.recv(0.5), "a second WRTE before the first was acknowledged")
        raw.send(OKAY, *ids)
        rest = raw.read_stream(ids)
        self.assertEqual(len(first[3]) + len(rest), 100000)
        raw.close()

    def test_pulled_data_in_chunks_of_at_most_64k(self):
        raw = adbtest.Raw(self.daemon.port)
        ids = raw.open("exec:head -c 3000000 /dev/urandom > /tmp/pulled")
        raw.read_stream(ids)
        ids = raw.open("sync:")
        raw.send(WRTE, *ids, adbtest.sync_request("RECV", b"/tmp/pulled"))
        data, chunks, stream = b"", [], b""
        while True:
            m = raw.recv()
            if m[0] == OKAY:
                continue
            self.assertEqual(m[0], WRTE)
            self.assertLessEqual(len(m[3]), adbtest.MAX_PAYLOAD)
            raw.send(OKAY, *ids)
            stream += m[3]
            while len(stream) >= 8:
                kind, length = stream[:4], struct.unpack("<I", stream[4:8])[0]
                if kind == b"DONE":
                    break
                if len(stream) < 8 + length:
                    break
                chunks.append(length)
                data += stream[8:8 + length]
                stream = stream[8 + length:]
            if stream[:4] == b"DONE":
                break
        self.assertEqual(len(data), 3000000)
        self.assertLessEqual(max(chunks), 65536)
        raw.close()


class Unauthorized(WithClient):
    daemon_args = ("--auth-never",)

    def test_listed_as_unauthorized(self):
        self.assertIsNotNone(self.line, self.daemon.log())
        self.assertEqual(self.line.split()[1], "unauthorized", self.line)
        r = self.adb_run("shell", "true")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("unauthorized", r.stderr.decode())


class Restart(unittest.TestCase):
    def test_refused_outside_the_guest_and_the_sandbox(self):
        r = adbtest.subprocess.run([ADBD, "--port", "0"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"neither the guest nor the sandbox: not started", r.stderr)

    def test_reboot_ends_the_sandbox_as_a_restart(self):
        daemon = adbtest.SandboxedDaemon(ADBD)
        adb = adbtest.Adb()
        try:
            self.assertIsNotNone(adb.connect(daemon.serial))
            adb.run("reboot", serial=daemon.serial, timeout=30)
            # sandbox.sh: 129, its first process ended by SIGHUP, which is how a restart shows.
            self.assertEqual(daemon.wait(20), 129, daemon.log())
            self.assertIn("restart asked for", daemon.log())
        finally:
            adb.close()
            daemon.stop()


def main():
    global ADBD
    p = argparse.ArgumentParser()
    p.add_argument("--adbd", required=True)
    args, rest = p.parse_known_args()
    ADBD = os.path.realpath(args.adbd)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
