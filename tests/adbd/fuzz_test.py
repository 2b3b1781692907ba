#!/usr/bin/env python3
"""Hostile hosts against the daemon (in the sandbox): garbage, broken and
mutated messages, sync requests and shell packets, each on a connection of
its own, while a witness connection keeps an interactive shell open. What
breaks the protocol closes its own connection and nothing else: the
witness, a new connection and the real adb client are served throughout.
The seed is printed; ADBD_FUZZ_SEED repeats a run.

usage: fuzz_test.py --adbd PATH [unittest options]"""
import argparse
import os
import random
import struct
import sys
import time
import unittest

import adbtest
from adbtest import AUTH, CLSE, CNXN, MAX_PAYLOAD, OKAY, OPEN, VERSION, WRTE, Closed, Raw, sync_request

ADBD = None
ROUNDS = 300
COMMANDS = [CNXN, AUTH, OPEN, OKAY, WRTE, CLSE]
SYNC_IDS = [b"STAT", b"LIST", b"SEND", b"RECV", b"QUIT", b"DATA", b"DONE", b"DENT", b"OKAY", b"XXXX"]


def message(cmd, a0, a1, data=b"", magic=None):
    return struct.pack("<6I", cmd, a0, a1, len(data), sum(data) & 0xFFFFFFFF,
                       cmd ^ 0xFFFFFFFF if magic is None else magic) + data


def cnxn(maxdata=MAX_PAYLOAD):
    return message(CNXN, VERSION, maxdata, b"host::features=shell_v2\0")


def drain(raw, seconds=0.05):
    """Reads what comes for a moment, acknowledging WRTEs."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            m = raw.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                return
            if m[0] == WRTE:
                raw.send(OKAY, m[2], m[1])
    except Closed:
        pass


def fuzz_path(rng):
    # Under the sandbox's own /tmp only: no '..' and no NUL-free escape.
    tail = bytes(rng.choice(b"abcdefgh/._-\0\xff") for _ in range(rng.randint(0, 40))).replace(b"..", b"_")
    return b"/tmp/fuzz/" + tail


class Fuzz(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seed = int(os.environ.get("ADBD_FUZZ_SEED", time.time_ns() % 2**32))
        print(f"fuzz seed {cls.seed} (ADBD_FUZZ_SEED={cls.seed} repeats it)", flush=True)
        cls.daemon = adbtest.SandboxedDaemon(ADBD)
        cls.port = cls.daemon.port
        cls.witness = Raw(cls.port)
        cls.witness_ids = cls.witness.open("shell,v2,raw:")

    @classmethod
    def tearDownClass(cls):
        cls.witness.close()
        cls.daemon.stop()

    def assert_serving(self):
        w, (local, remote) = self.witness, self.witness_ids
        token = f"alive-{time.monotonic_ns()}"
        w.send(WRTE, local, remote, b"\x00" + struct.pack("<I", len(token) + 6) + f"echo {token}\n".encode())
        out = b""
        deadline = time.monotonic() + 10
        while token.encode() not in out and time.monotonic() < deadline:
            m = w.recv(deadline - time.monotonic())
            self.assertIsNotNone(m, "the witness's shell stopped answering")
            if m[0] == WRTE:
                out += m[3]
                w.send(OKAY, local, remote)
        self.assertIn(token.encode(), out)
        fresh = Raw(self.port)
        self.assertEqual(fresh.read_stream(fresh.open("exec:echo fresh")), b"fresh\n")
        fresh.close()

    def closes(self, data, handshake=True, why=""):
        raw = Raw(self.port, handshake=handshake)
        raw.send_raw(data)
        self.assertTrue(raw.is_closed(), why)
        raw.close()

    def test_broken_messages_close_their_connection(self):
        rng = random.Random(self.seed)
        cases = [
            ("garbage first", bytes(rng.randrange(256) for _ in range(64)), False),
            ("bad magic", message(OKAY, 1, 1, magic=0), True),
            ("unknown command", message(0x434E5953, 0, 0), True),
            ("payload over the limit", struct.pack("<6I", WRTE, 1, 1, MAX_PAYLOAD + 1, 0, WRTE ^ 0xFFFFFFFF), True),
            ("OPEN before CNXN", message(OPEN, 1, 0, b"exec:echo x\0"), False),
            ("tiny maxdata", cnxn(maxdata=100), False),
            ("OPEN without an id", message(OPEN, 0, 0, b"exec:echo x\0"), True),
            ("AUTH to a daemon that asked for none", message(AUTH, 2, 0, b"x" * 256), True),
            ("shell packet of an unknown kind", message(OPEN, 1, 0, b"shell,v2,raw:cat\0"), True),
        ]
        for why, data, handshake in cases:
            with self.subTest(why=why):
                if why.startswith("shell packet"):
                    raw = Raw(self.port)
                    ids = raw.open("shell,v2,raw:cat")
                    raw.send(WRTE, *ids, b"\x09\x01\x00\x00\x00x")
                    self.assertTrue(raw.is_closed(), why)
                    raw.close()
                else:
                    self.closes(data, handshake, why)
        self.assert_serving()

    def test_a_write_before_the_last_was_acknowledged(self):
        raw = Raw(self.port)
        ids = raw.open("exec:sleep 5")  # never reads its input: the first WRTE stays unacknowledged
        raw.send(WRTE, *ids, b"x" * MAX_PAYLOAD)
        raw.send(WRTE, *ids, b"y")
        self.assertTrue(raw.is_closed())
        raw.close()
        self.assert_serving()

    def test_bad_sync_requests_fail_their_stream(self):
        requests = [
            b"XXXX" + struct.pack("<I", 0),
            sync_request("STAT", b"x" * 1025),
            sync_request("DATA", b"abc"),
            sync_request("SEND", b"/tmp/fuzz/no-mode"),
            sync_request("SEND", b"/tmp/fuzz/f,33188") + b"DATA" + struct.pack("<I", 65537),
            sync_request("STAT", b"/tmp/\0x"),
        ]
        for req in requests:
            with self.subTest(req=req[:24]):
                raw = Raw(self.port)
                ids = raw.open("sync:")
                raw.send(WRTE, *ids, req)
                got = b""
                while True:
                    m = raw.recv()
                    self.assertIsNotNone(m)
                    if m[0] == WRTE:
                        got += m[3]
                        raw.send(OKAY, *ids)
                    if m[0] == CLSE:
                        break
                self.assertEqual(got[:4], b"FAIL")
                # The connection itself goes on.
                self.assertEqual(raw.read_stream(raw.open("exec:echo still")), b"still\n")
                raw.close()

    def test_refused_beyond_the_stream_limit(self):
        raw = Raw(self.port)
        opened = [raw.open("sync:") for _ in range(40)]
        accepted = [ids for ids in opened if ids]
        self.assertEqual(len(accepted), 32)
        raw.close()
        self.assert_serving()

    def test_random_and_mutated_hosts(self):
        rng = random.Random(self.seed + 1)
        closed_before = self.daemon.log().count("connection closed")
        cases = [self.random_bytes, self.mutated_session, self.random_sync, self.random_packets, self.random_open]
        for n in range(ROUNDS):
            case = rng.choice(cases)
            try:
                case(rng)
            except Closed:
                pass
            if n % 25 == 24:
                self.assert_serving()
        self.assert_serving()
        self.assertTrue(self.daemon.alive())
        closed = self.daemon.log().count("connection closed") - closed_before
        print(f"{ROUNDS} hostile hosts: the daemon closed {closed} connections for what they sent", flush=True)
        adb = adbtest.Adb()
        try:
            self.assertEqual(adb.connect(self.daemon.serial).split()[1], "device")
            r = adb.run("shell", "echo real-client", serial=self.daemon.serial)
            self.assertEqual(r.stdout, b"real-client\n")
        finally:
            adb.close()

    def random_bytes(self, rng):
        with Raw(self.port, handshake=rng.random() < 0.5) as raw:
            raw.send_raw(bytes(rng.randrange(256) for _ in range(rng.randint(1, 3000))))
            drain(raw)

    def mutated_session(self, rng):
        """A valid session, then a few bytes changed, cut or repeated."""
        data = bytearray(cnxn() + message(OPEN, 1, 0, b"exec:echo fuzz\0") + message(OKAY, 1, 1) +
                         message(OPEN, 2, 0, b"sync:\0") +
                         message(WRTE, 2, 2, sync_request("STAT", b"/tmp/fuzz") + sync_request("LIST", b"/tmp")) +
                         message(OPEN, 3, 0, b"shell,v2,raw:cat\0") + message(WRTE, 3, 3, b"\x00\x03\x00\x00\x00abc") +
                         message(CLSE, 3, 3) + message(WRTE, 2, 2, b"QUIT\x00\x00\x00\x00"))
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            at = rng.randrange(len(data))
            if kind < 0.6:
                data[at] = rng.randrange(256)
            elif kind < 0.8:
                del data[at:at + rng.randint(1, 30)]
            else:
                data[at:at] = data[at:at + rng.randint(1, 30)]
        with Raw(self.port, handshake=False) as raw:
            raw.send_raw(bytes(data))
            drain(raw, 0.1)

    def random_sync(self, rng):
        with Raw(self.port, maxdata=rng.choice([1024, 4096, MAX_PAYLOAD])) as raw:
            self.sync_session(rng, raw)

    def sync_session(self, rng, raw):
        ids = raw.open("sync:")
        stream = b""
        for _ in range(rng.randint(1, 6)):
            id_ = rng.choice(SYNC_IDS)
            if rng.random() < 0.2:
                stream += id_ + struct.pack("<I", rng.choice([0, 1, 1024, 1025, 65536, 65537, 2**31, 2**32 - 1]))
            elif id_ == b"SEND":
                path = fuzz_path(rng)
                mode = rng.choice([33188, 41471, 0, 16877])
                stream += sync_request("SEND", path + b"," + str(mode).encode())
                for _ in range(rng.randint(0, 3)):
                    stream += sync_request("DATA", rng.randbytes(rng.randint(0, 70000)))
                stream += b"DONE" + struct.pack("<I", rng.randrange(2**32))
            elif id_ in (b"DATA", b"QUIT"):
                stream += id_ + struct.pack("<I", 0) if id_ == b"QUIT" else sync_request("DATA", rng.randbytes(50))
            else:
                path = fuzz_path(rng)
                stream += id_ + struct.pack("<I", len(path)) + path
        # Cut anywhere into WRTEs, each after the last one's OKAY.
        at = 0
        while at < len(stream):
            n = rng.randint(1, min(raw.maxdata, 200000))
            raw.send(WRTE, *ids, stream[at:at + n])
            at += n
            okayed = False
            deadline = time.monotonic() + 0.3
            while not okayed and time.monotonic() < deadline:
                m = raw.recv(0.3)
                if m is None or m[0] == CLSE:
                    break
                if m[0] == WRTE:
                    raw.send(OKAY, *ids)
                okayed = m[0] == OKAY
            if not okayed:
                break
        drain(raw)

    def random_packets(self, rng):
        with Raw(self.port) as raw:
            self.packet_session(rng, raw)

    def packet_session(self, rng, raw):
        ids = raw.open(rng.choice(["shell,v2,raw:cat", "shell,v2,pty:cat", "exec:cat", "shell:"]))
        if ids:
            for _ in range(rng.randint(1, 5)):
                pid = rng.choice([0, 0, 0, 1, 2, 3, 4, 5, 6, 255])
                body = rng.randbytes(rng.randint(0, 50)) if pid != 5 else rng.choice(
                    [b"24x80,0x0", b"99999x1,1x1", b"x", b""])
                length = len(body) if rng.random() < 0.8 else rng.randrange(2**32)
                raw.send(WRTE, *ids, bytes([pid]) + struct.pack("<I", length) + body)
                m = raw.recv(0.2)
                if m is None or m[0] != OKAY:
                    break
        drain(raw)

    def random_open(self, rng):
        name = rng.choice([rng.randbytes(rng.randint(0, 40)), b"sync:x", b"root:", b"shell,v2,bogus,raw:true",
                           b"jdwp:1", b"tcpip:5555", b"sync:\0\0\0", b"root:\0junk", b"shell"])
        with Raw(self.port) as raw:
            raw.send(OPEN, rng.randint(1, 2**32 - 1), rng.randrange(2**32), name)
            drain(raw)


def main():
    global ADBD
    p = argparse.ArgumentParser()
    p.add_argument("--adbd", required=True)
    args, rest = p.parse_known_args()
    ADBD = os.path.realpath(args.adbd)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
