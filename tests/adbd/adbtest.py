"""What the daemon's tests share: Debian's adb client with a server of the
test's own (a private port, HOME in a folder of the test's, where the client
keeps its key), the daemon started as the first process of the throw-away
sandbox, and a raw client of the wire protocol of our own."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(PROJECT, "tools", "sandbox", "sandbox.sh")


def word(s):
    return struct.unpack("<I", s.encode())[0]


CNXN, AUTH, OPEN, OKAY, WRTE, CLSE = (word(c) for c in ("CNXN", "AUTH", "OPEN", "OKAY", "WRTE", "CLSE"))
VERSION = 0x01000001
MAX_PAYLOAD = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Adb:
    """Debian's adb client, its server on a free port of its own."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="adbd-test-home-")
        port = free_port()
        while 5554 <= port <= 5585:  # the ports the server probes for emulators
            port = free_port()
        self.env = dict(os.environ, HOME=self.home, ANDROID_ADB_SERVER_PORT=str(port))
        self.env.pop("ANDROID_SERIAL", None)

    def run(self, *args, input=None, timeout=60, serial=None):
        argv = ["adb"] + (["-s", serial] if serial else []) + list(args)
        return subprocess.run(argv, input=input, capture_output=True, env=self.env, timeout=timeout)

    def popen(self, *args, serial=None, **kw):
        argv = ["adb"] + (["-s", serial] if serial else []) + list(args)
        return subprocess.Popen(argv, env=self.env, **kw)

    def connect(self, serial, timeout=30):
        """Connects and waits for the device to be listed in STATE; returns
        its `adb devices -l` line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.run("connect", serial, timeout=20)
            line = self.device_line(serial)
            if line and line.split()[1] != "offline" and "connecting" not in line and "authorizing" not in line:
                return line
            time.sleep(0.3)
        return self.device_line(serial)

    def device_line(self, serial):
        out = self.run("devices", "-l").stdout.decode()
        for line in out.splitlines():
            if line.split() and line.split()[0] == serial:
                return line
        return None

    def close(self):
        self.run("kill-server", timeout=20)
        shutil.rmtree(self.home, ignore_errors=True)


class SandboxedDaemon:
    """The daemon as the first process of tools/sandbox/sandbox.sh (its
    reboot: ends only that namespace), listening on a free loopback port.
    The sandbox is the only place these tests start it."""

    def __init__(self, adbd, *args):
        self.proc = subprocess.Popen(
            [SANDBOX, "--setup", os.path.join(HERE, "sandbox-setup.sh"), "--", adbd, "--port", "0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.lines = []
        self.listening = threading.Event()
        self.port = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.listening.wait(20):
            self.stop()
            raise RuntimeError("the daemon did not listen: " + "".join(self.lines))

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            self.lines.append(line)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                self.listening.set()

    @property
    def serial(self):
        return f"127.0.0.1:{self.port}"

    def log(self):
        return "".join(self.lines)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(5)
        self.proc.stderr.close()
        return status

    def stop(self):
        """Ends the sandbox this object started (its own process group)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            if self.wait(10) is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.wait(10)


class Closed(Exception):
    pass


class Raw:
    """A host of our own on one TCP connection: whole messages in and out."""

    def __init__(self, port, maxdata=MAX_PAYLOAD, handshake=True, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.buf = b""
        self.next_id = 1
        self.banner = None
        if handshake:
            try:
                self.send(CNXN, VERSION, maxdata, b"host::features=shell_v2\0")
                cmd, _, self.maxdata, self.banner = self.expect(CNXN)
            except BaseException:
                self.sock.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, cmd, arg0, arg1, data=b""):
        self.send_raw(struct.pack("<6I", cmd, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF, cmd ^ 0xFFFFFFFF) + data)

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Closed(str(e)) from None

    def _fill(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError as e:
                raise Closed(str(e)) from None
            if not chunk:
                raise Closed("closed by the daemon")
            self.buf += chunk
        return True

    def recv(self, timeout=10):
        """(command, arg0, arg1, payload), or None after TIMEOUT seconds."""
        if not self._fill(24, timeout):
            return None
        cmd, a0, a1, length, _, magic = struct.unpack("<6I", self.buf[:24])
        assert magic == cmd ^ 0xFFFFFFFF, "bad magic from the daemon"
        if not self._fill(24 + length, timeout):
            return None
        data = self.buf[24:24 + length]
        self.buf = self.buf[24 + length:]
        return cmd, a0, a1, data

    def expect(self, cmd, timeout=10):
        m = self.recv(timeout)
        if m is None or m[0] != cmd:
            raise AssertionError(f"expected {struct.pack('<I', cmd)}, got {m and struct.pack('<I', m[0])}: {m}")
        return m

    def open(self, service):
        """(our id, the daemon's id) of an accepted stream, or None when refused."""
        local = self.next_id
        self.next_id += 1
        self.send(OPEN, local, 0, service.encode() + b"\0")
        m = self.recv()
        if m and m[0] == CLSE:
            return None
        assert m and m[0] == OKAY and m[2] == local, m
        return local, m[1]

    def read_stream(self, ids, timeout=20):
        """All the stream's data until its CLSE, acknowledging each WRTE."""
        local, remote = ids
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.recv(deadline - time.monotonic())
            if m is None:
                break
            if m[0] == WRTE and m[2] == local:
                out += m[3]
                self.send(OKAY, local, remote)
            elif m[0] == CLSE and m[2] == local:
                return out
        raise AssertionError(f"stream not closed within {timeout} s: {out[:200]!r}")

    def is_closed(self, timeout=5):
        """True once the daemon has closed the connection (what it sent
        before is dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if self.recv(deadline - time.monotonic()) is None:
                    return False
        except Closed:
            return True
        return False

    def close(self):
        self.sock.close()


def sync_request(id_, data):
    return id_.encode() + struct.pack("<I", len(data)) + data
