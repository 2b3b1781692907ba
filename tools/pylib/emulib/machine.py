"""The QEMU machine: its command line, its monitor (on a unix socket in the
output folder), the requests the guest leaves in the shared folder, the
periodic screen dumps, and a time-out around the whole boot. Only the QEMU
started here is ever killed, by its pid."""
import hashlib
import os
import shlex
import signal
import socket
import subprocess
import threading
import time

QEMU = "qemu-system-aarch64"


def machine_args(cfg):
    """The options that decide the device tree: QEMU's dumped tree must be
    taken with exactly these."""
    return [QEMU, "-M", "virt", "-cpu", cfg["cpu"], "-smp", str(cfg["smp"]), "-m", str(cfg["ram_mb"]),
            "-display", "none", "-nic", "none",
            "-device", f"virtio-gpu-pci,romfile=,xres={cfg['width']},yres={cfg['height']}"]


def boot_args(cfg, files, out):
    append = ["console=ttyAMA0", "quiet", "panic=-1", *cfg["kernel_args"]]
    # -no-reboot: the guest's restart ends the machine, unless it is to boot
    # again on the same share and port (as a phone comes back).
    args = machine_args(cfg) + ([] if cfg.get("restart_boots") else ["-no-reboot"]) + [
        "-kernel", files["kernel"], "-initrd", files["initramfs"], "-dtb", files["dtb"],
        "-append", " ".join(append),
        "-fsdev", f"local,id=host,path={files['share']},security_model=none",
        "-device", "virtio-9p-pci,romfile=,fsdev=host,mount_tag=host",
        "-serial", f"file:{os.path.join(out, 'serial.txt')}",
        "-monitor", f"unix:{files['monitor']},server,nowait"]
    if cfg.get("gdb_port"):
        args += ["-gdb", f"tcp:127.0.0.1:{cfg['gdb_port']}"]
    if cfg.get("adb_port"):
        args += user_network(cfg["adb_port"])
    return args


# The adb server probes these ports for emulators: an emulated phone there
# would be picked up by every test's server.
ADB_EMULATOR_PORTS = range(5554, 5586)


def forward(port):
    """The forward of user_network, as QEMU's monitor names it."""
    return f"tcp:127.0.0.1:{port}-:5555"


def user_network(port):
    """QEMU's user network with the host's loopback PORT forwarded to the
    guest's adb daemon (port 5555). On 127.0.0.1 only: on every interface it
    would offer a root shell to the network; restrict=on: no traffic of the
    guest leaves QEMU but through the forward."""
    return ["-netdev", f"user,id=n0,restrict=on,hostfwd={forward(port)}",
            "-device", "virtio-net-pci,romfile=,netdev=n0"]


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Monitor:
    """QEMU's human monitor on a unix socket: one command at a time."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.lock = threading.Lock()

    def connect(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(self.path)
                s.settimeout(10)
                self.sock = s
                self._prompt()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data

    def command(self, text):
        with self.lock:
            if self.sock is None:
                return None
            try:
                self.sock.sendall(text.encode() + b"\n")
                return self._prompt().decode(errors="replace")
            except OSError:
                self.sock = None
                return None


class Screens:
    """Screen dumps (PPM) of what QEMU shows, kept only when the picture
    changed, numbered in order."""

    def __init__(self, out, monitor):
        self.dir = os.path.join(out, "frames")
        os.makedirs(self.dir, exist_ok=True)
        self.monitor = monitor
        self.last = None
        self.count = 0
        self.kept = []
        self.marks = {}  # a dump request's label: how many pictures were kept by then

    def dump(self):
        tmp = os.path.join(self.dir, ".dump.ppm")
        if self.monitor.command(f"screendump {tmp}") is None or not os.path.exists(tmp):
            return None
        with open(tmp, "rb") as f:
            digest = hashlib.sha1(f.read()).digest()
        if digest == self.last:
            os.remove(tmp)
            return self.kept[-1] if self.kept else None
        self.last = digest
        self.count += 1
        path = os.path.join(self.dir, f"screen-{self.count:04d}.ppm")
        os.replace(tmp, path)
        self.kept.append(path)
        return path


def handle_requests(requests, monitor, screens, log, adb_port=None):
    """Answers the guest's requests: a press of the machine's power key, a
    screen dump, or the adb forward taken away and given back (the host's
    connections to the port are refused meanwhile)."""
    for name in sorted(os.listdir(requests)):
        if not name.startswith("req-"):
            continue
        path = os.path.join(requests, name)
        with open(path) as f:
            command = f.read().strip()
        os.rename(path, os.path.join(requests, "done-" + name[4:]))
        if command == "powerdown":
            monitor.command("system_powerdown")
            log("power key pressed (system_powerdown)")
        elif command.startswith("screendump"):
            screens.dump()
            label = command[len("screendump"):].strip()
            screens.marks[label] = len(screens.kept)
            log(f"screen dumped ({label})")
        elif command in ("forward off", "forward on") and adb_port:
            said = monitor.command(f"hostfwd_remove n0 tcp:127.0.0.1:{adb_port}" if command == "forward off"
                                   else f"hostfwd_add n0 {forward(adb_port)}")
            # The monitor echoes the command with terminal edits; its answer follows the last.
            answer = " ".join((said or "no monitor").rsplit("\x1b[K", 1)[-1].replace("(qemu)", "").split())
            log(f"adb {command}" + (f": {answer}" if answer else ""))
        with open(os.path.join(requests, "ack-" + name[4:]), "w") as f:
            f.write(command + "\n")


def run(cfg, files, out, timeout, frame_interval, on_tick=None, echo=False, stop=None):
    """Boots the machine and waits for it to end, or for STOP (an Event) to
    be set, which ends QEMU. Returns (QEMU's exit status or None after the
    time-out, seconds, Screens)."""
    events = open(os.path.join(out, "host.log"), "a")
    t0 = time.monotonic()

    def log(text):
        events.write(f"[{time.monotonic() - t0:7.2f}] {text}\n")
        events.flush()

    args = boot_args(cfg, files, out)
    with open(os.path.join(out, "qemu-command.txt"), "w") as f:
        f.write(shlex.join(args) + "\n")
    qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=events, stderr=events)
    log(f"QEMU started, pid {qemu.pid}")
    monitor = Monitor(files["monitor"])
    monitor.connect()
    screens = Screens(out, monitor)
    requests = os.path.join(files["share"], "requests")
    next_frame = time.monotonic() + frame_interval
    serial_seen = 0
    status = None
    while True:
        if qemu.poll() is not None:
            status = qemu.returncode
            break
        if stop is not None and stop.is_set():
            log(f"asked to stop: ending QEMU pid {qemu.pid}")
            qemu.terminate()
            try:
                qemu.wait(10)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
            status = qemu.returncode
            break
        if time.monotonic() - t0 > timeout:
            log(f"time-out after {timeout} s: killing QEMU pid {qemu.pid}")
            os.kill(qemu.pid, signal.SIGKILL)
            qemu.wait()
            break
        handle_requests(requests, monitor, screens, log, cfg.get("adb_port"))
        if frame_interval > 0 and time.monotonic() >= next_frame:
            screens.dump()
            next_frame = time.monotonic() + frame_interval
        if on_tick:
            on_tick(log)
        if echo:
            serial_seen = echo_serial(out, serial_seen)
        time.sleep(0.05)
    if echo:
        echo_serial(out, serial_seen)
    log(f"QEMU ended, status {status}")
    events.close()
    return status, time.monotonic() - t0, screens


def echo_serial(out, seen):
    try:
        with open(os.path.join(out, "serial.txt"), "rb") as f:
            f.seek(seen)
            data = f.read()
    except OSError:
        return seen
    os.write(1, data)
    return seen + len(data)
