"""A stuck bit at a known physical address: while the program runs, the host
stops the machine through QEMU's gdbstub (loopback only), clears one bit of
one word of guest RAM by its guest-physical address (the stub's
physical-memory mode), and lets it go on, again and again. With a fade time
the bit is a weak cell instead: it clears only once the word has held one
value for that long (as far as the host sees between its stops), which the
thorough mode's retention pause does and the default pass does not. The word lies in
the first page of a slot, so its physical address is the slot's announced
physical start plus the offset. Afterwards every failure line the program
printed must name exactly that physical address and the word's virtual
address, in the console and in the log alike."""
import os
import socket
import threading
import time

from ramlog import console as ramlog_console, lines as L

RAM_BASE = 0x40000000  # where QEMU's virt machine puts RAM
STUCK_BIT = 0x10  # 0x55555555 reads 0x55555545, as a bit stuck at 0 would
# Well inside the time a word test takes from writing the word to reading
# it back: at 50 ms a short run now and then saw the bit cleared only
# between its checks.
PERIOD = 0.005

SLOT = ramlog_console.SLOT


def failure_lines(text):
    """The failure reports among TEXT's lines."""
    return [line for line in text.split("\n") if line.startswith(L.FAILURE_HEADS)]


def failure_fields(line):
    """((phys, virt) or None, (value, intended) or None) of one failure
    report, or None when it does not parse."""
    raw = line.encode()
    for pattern, fields in ((L.WORD_FAILURE, L.word_failure), (L.TABLE_FAILURE, L.table_failure),
                            (L.BOUNDED, L.bounded), (L.CHECKSUM, L.checksum)):
        m = pattern.fullmatch(raw)
        if m:
            found = fields(m)
            if found is None:
                return None
            if pattern is L.WORD_FAILURE:
                _, kind, phys, virt, value, intended = found
                return (phys, virt), None if kind in L.ADDRESS_BUS_KINDS else (value, intended)
            if pattern is L.TABLE_FAILURE:
                return found[1:3], found[3:]
            if pattern is L.BOUNDED:
                return found[2:], None
            return None, None
    return None


def check(console, log, target):
    """The failure lines of the console and what is wrong with them: each
    that names an address must name exactly the target's physical and
    virtual address, with exactly the stuck bit wrong; there must be at
    least one, and the log must hold the same."""
    lines = failure_lines(console)
    problems = []
    if not lines:
        problems.append("no failure line on the console")
    if lines != failure_lines(log):
        problems.append("the log's failure lines differ from the console's")
    for line in lines:
        fields = failure_fields(line)
        if fields is None:
            problems.append(f"not a failure line the report reads: {line}")
            continue
        where, values = fields
        if where and where != (target.get("phys", 0), target.get("virt")):
            problems.append(f"not the injected word: {line}")
        if values and values[0] ^ values[1] != STUCK_BIT:
            problems.append(f"not the stuck bit: {line}")
    return lines, problems


class Gdb:
    """The few packets of the GDB remote protocol this needs."""

    def __init__(self, port, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                # Each exchange is a few bytes each way: without this every
                # one waits for the peer's delayed acknowledgement.
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buf = b""

    def _read_packet(self):
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                body = self.buf[start + 1:end]
                self.buf = self.buf[end + 3:]
                self.sock.sendall(b"+")
                return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("gdbstub closed")
            self.buf += chunk

    def _send(self, body):
        data = body.encode()
        self.sock.sendall(b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF))

    def command(self, body):
        self._send(body)
        return self._read_packet()

    def stop(self):
        self.sock.sendall(b"\x03")
        return self._read_packet()

    def cont(self):
        self._send("c")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Injector:
    def __init__(self, out, port, slot, offset, above_4g, ram_mb, fade=0, console=None):
        self.console = console or os.path.join(out, "share", "console.txt")
        self.out = out
        self.port = port
        self.want_slot = slot
        self.offset = offset
        self.above_4g = above_4g
        self.ram_end = RAM_BASE + ram_mb * 1024 * 1024
        self.fade = fade
        self.target = None  # {"slot", "phys", "virt"}
        self.injections = 0
        self.injecting = False
        self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _choose(self):
        try:
            with open(self.console, errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        for m in SLOT.finditer(text):
            phys, virt = int(m.group(4), 16), int(m.group(5), 16)
            if self.above_4g and phys < 1 << 32:
                continue
            if not self.above_4g and int(m.group(1)) != self.want_slot:
                continue
            return {"slot": int(m.group(1)), "start_phys": phys, "start_virt": virt,
                    "phys": phys + self.offset, "virt": virt + self.offset}
        return None

    def _run(self):
        while not self.done.is_set() and self.target is None:
            self.target = self._choose()
            if self.target is None:
                time.sleep(0.05)
        if self.target is None:
            return
        phys = self.target["phys"]
        if not RAM_BASE <= phys < self.ram_end - 4:
            self.error = f"announced address 0x{phys:x} lies outside guest RAM; nothing injected"
            return
        try:
            gdb = Gdb(self.port)
            gdb.stop()  # QEMU stops the machine for a new connection already; this syncs
            if gdb.command("Qqemu.PhyMemMode:1") != "OK":
                self.error = "the gdbstub refused its physical-memory mode"
                return
            self.injecting = True
            held, since = None, time.monotonic()
            while not self.done.is_set():
                word = gdb.command(f"m{phys:x},4")
                value = int.from_bytes(bytes.fromhex(word), "little")
                if self.fade and value != held:
                    held, since = value, time.monotonic()
                if value & STUCK_BIT and (not self.fade or time.monotonic() - since >= self.fade):
                    stuck = (value & ~STUCK_BIT).to_bytes(4, "little").hex()
                    if gdb.command(f"M{phys:x},4:{stuck}") == "OK":
                        self.injections += 1
                gdb.cont()
                time.sleep(PERIOD)
                gdb.stop()
        except (OSError, ValueError) as e:
            if not self.injecting:  # later, the machine has ended and taken the stub with it
                self.error = f"gdbstub: {e}"

    def tick(self, log):
        if self.target and not getattr(self, "_logged", False):
            self._logged = True
            t = self.target
            log(f"injecting at phys 0x{t['phys']:x} (slot {t['slot']} starts at phys 0x{t['start_phys']:x}, "
                f"virt 0x{t['start_virt']:x})")

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)

    def results(self, console, log):
        lines, problems = check(console, log, self.target or {})
        if self.error:
            problems.insert(0, self.error)
        self.problems = problems
        t = self.target
        fault = f"fades to 0 after {self.fade:g} s" if self.fade else "stuck at 0"
        where = (f"phys 0x{t['phys']:x} = slot {t['slot']} start 0x{t['start_phys']:x} + 0x{self.offset:x} "
                 f"(virt 0x{t['virt']:x}), bit 0x{STUCK_BIT:x} {fault}, {self.injections} writes"
                 if t else "no slot announced")
        verdict = "every failure line names the injected word" if not problems else "; ".join(problems[:3])
        return {"injected": where, "failures": f"{len(lines)} lines; {verdict}",
                "fault_injection": {"target": t, "writes": self.injections, "failure_lines": lines,
                                    "problems": problems}}

    def found(self):
        return not self.problems
