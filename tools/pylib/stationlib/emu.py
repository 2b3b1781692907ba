"""The emulated phone as a station's phone: each one is a run of
tools/emu/emu (QEMU booting its own arm64 kernel), with its own serial
number (`--prop ro.boot.serialno=`), output folder and, for one of them,
an injected fault (`--inject`). The program runs only inside that guest.

One run of the tool is the phone's whole life: it boots, starts the tester
with the station's argument, and ends when the tester exits (booted: exit
status, then power-off) or restarts the phone (not booted: the kernel's
restart; the guest's /cache and /data are folders on the host, so the log
is still there, as on a phone that comes back).

The tool runs in a process group of its own (with its QEMU), which a
station killed by SIGKILL leaves running: its pid and start time are kept
on the station's disk (keep), so that the station started again reaches
it once more (restore), by its pid, and ends it by its pid when asked."""
import os
import shutil
import signal
import subprocess
import time

from .session import phone_folder
from .transport import Device, Poll, Tester, TransportError

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
EMU = os.path.join(PROJECT, "tools", "emu", "emu")
ABI = {"arm64": ("arm64-v8a", "arm64-v8a,armeabi-v7a,armeabi"), "armhf": ("armeabi-v7a", "armeabi-v7a,armeabi")}
OPTIONS = ("inject", "unbooted", "armhf")


def parse_phone(text):
    """SERIAL[:OPTION...] of --emu: {serial, inject, booted, build}."""
    serial, *options = text.split(":")
    bad = [o for o in options if o not in OPTIONS]
    if not serial or bad:
        raise ValueError(f"--emu wants SERIAL[:{':'.join(OPTIONS)}], not {text!r}")
    return {"serial": serial, "inject": "inject" in options, "booted": "unbooted" not in options,
            "build": "armhf" if "armhf" in options else "arm64"}


class EmuTransport:
    name = "emulated phone"
    console = "console"

    def __init__(self, phones, work, emu=EMU, ram_mb=1024, log=None):
        self.phones = {p["serial"]: dict(p, proc=None, program=None, pid=None, start_time=None) for p in phones}
        self.work = work
        self.emu = emu
        self.ram_mb = ram_mb
        self.log = log or (lambda serial, text: None)

    def _phone(self, serial):
        if serial not in self.phones:
            raise TransportError(f"no emulated phone {serial}", gone=True)
        return self.phones[serial]

    def _folder(self, serial):
        return phone_folder(self.work, serial)

    def _out(self, serial):
        return os.path.join(self._folder(serial), "emu")

    def _alive(self, p):
        """Is the phone's tool still running? Its own child is asked; one
        reached again after a restart of the station by its pid (and the
        start time it had, so that a reused pid is not taken for it)."""
        if p["proc"] is not None:
            return p["proc"].poll() is None
        return p["pid"] is not None and start_time(p["pid"]) == p["start_time"]

    def _status(self, p):
        """The tool's exit status, when it is this station's child (else None)."""
        return p["proc"].returncode if p["proc"] is not None else None

    def devices(self):
        return [Device(s, "device", {"model": "Emulated_phone"}) for s in self.phones]

    def root(self, serial):
        self._phone(serial)
        return "root"

    def getprop(self, serial, key):
        p = self._phone(serial)
        abi, abilist = ABI[p["build"]]
        return {"ro.product.cpu.abi": abi, "ro.product.cpu.abilist": abilist, "ro.product.model": "Emulated phone",
                "ro.boot.serialno": serial, "sys.boot_completed": "1" if p["booted"] else ""}.get(key, "")

    def mem_total_mb(self, serial):
        return self.ram_mb  # the machine's RAM; the guest's MemTotal is a little less

    def boot_id(self, serial):
        return "first boot"

    def log_lines(self, serial):
        return {}  # every machine starts with empty partitions

    def install(self, serial, program):
        self._phone(serial)["program"] = program

    def ui(self, serial, on):
        pass  # the guest has no UI

    def start(self, serial, arg, seconds, claimed=False):
        p = self._phone(serial)
        if self._alive(p):
            raise TransportError(f"the emulated phone {serial} is still running (pid {p['pid']})")
        out = self._out(serial)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        # The tool's own time-out is a backstop behind the station's.
        argv = [self.emu, "--program", p["program"], "--prop", f"ro.boot.serialno={serial}", "--out", out,
                "--ram", str(self.ram_mb), "--frame-interval", "0", "--timeout", str(int(seconds) + 120)]
        argv += ["--booted"] if p["booted"] else []
        argv += ["--inject"] if p["inject"] else []
        argv.append(arg)
        self.log(serial, "$ " + " ".join(argv))
        with open(os.path.join(self._folder(serial), "emu-tool.txt"), "w") as f:
            # Its own process group, so a stop ends QEMU with it.
            p["proc"] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        p["pid"], p["start_time"] = p["proc"].pid, start_time(p["proc"].pid)
        with open(os.path.join(self._folder(serial), "emu.pid"), "w") as f:  # at once: a killed station finds it
            f.write(f"{p['pid']} {p['start_time']}\n")

    def _share(self, serial, *parts):
        return os.path.join(self._out(serial), "share", *parts)

    def poll(self, serial, boot_id):
        p = self._phone(serial)
        if p["pid"] is None:
            return Poll("vanished", text="never started")
        console = tail(self._share(serial, "console.txt"))
        if self._alive(p):
            return Poll("running", console=console)
        status = self._status(p)
        self.log(serial, f"the emulated phone's tool ended with status {status}")
        exit_note = read(self._share(serial, "guest", "exit-status")).split()
        if "reboot: Restarting system" in read(os.path.join(self._out(serial), "serial.txt")):
            return Poll("restarted", console=console)
        if exit_note and exit_note[0].lstrip("-").isdigit():
            return Poll("exited", status=int(exit_note[0]), console=console)
        if status == 3:
            return Poll("gone", text="the emulated machine was killed after its time-out")
        if status == 2:
            raise TransportError("the emulated phone refused its options: " + read(
                os.path.join(self._folder(serial), "emu-tool.txt")).strip().split("\n")[-1])
        return Poll("gone", text="the emulated machine ended without the tester's exit status (see serial.txt)")

    def stop(self, serial):
        p = self._phone(serial)
        if not self._alive(p):
            return False
        # The group this transport started: the tool and its QEMU.
        kill_group(p["pid"], signal.SIGTERM)
        end = time.monotonic() + 30
        while self._alive(p) and time.monotonic() < end:
            time.sleep(0.1)
        if self._alive(p):
            kill_group(p["pid"], signal.SIGKILL)
        if p["proc"] is not None:
            p["proc"].wait()
        return True

    def tester(self, serial):
        p = self._phone(serial)
        note = read(self._share(serial, "guest", "exit-status")).split() if p["pid"] else []
        status = int(note[0]) if note and note[0].lstrip("-").isdigit() else None
        return Tester(pid=p["pid"], running=self._alive(p), status=status)

    def claim(self, serial):
        p = self._phone(serial)
        if p["pid"] is None:  # started by a station killed before it kept the pid: the pid file has it
            found = read(os.path.join(self._folder(serial), "emu.pid")).split()
            if len(found) == 2 and found[0].isdigit():
                p["pid"], p["start_time"] = int(found[0]), int(found[1]) if found[1].isdigit() else None
        return p["pid"] is None

    def cleanup(self, serial):
        pass  # the machine's partitions are folders of the run's own

    def keep(self, serial):
        p = self._phone(serial)
        return {k: p[k] for k in ("pid", "start_time", "program") if p[k]}

    def restore(self, serial, kept):
        p = self._phone(serial)
        p["program"] = kept.get("program") or p["program"]
        if kept.get("pid"):
            p["pid"], p["start_time"] = kept["pid"], kept.get("start_time")
            self.log(serial, f"the emulated phone's tool (pid {p['pid']}) "
                     + ("is still running: reached again" if self._alive(p) else "has ended"))

    def wait_back(self, serial, seconds):
        return False  # a machine that ended stays off

    def fetch(self, serial, remote, local):
        path = self._share(serial, "console.txt") if remote == "console" else self._share(serial, "root",
                                                                                          remote.lstrip("/"))
        if not os.path.isfile(path):
            return False
        shutil.copyfile(path, local)
        return True

    def close(self):
        for serial in self.phones:
            if self.stop(serial):
                self.log(serial, f"the emulated phone (pid {self.phones[serial]['pid']}) was ended")


def start_time(pid):
    """The start time of process PID (in clock ticks since boot), or None
    when there is no such process (or it has ended: a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def kill_group(pid, sig):
    try:
        os.killpg(pid, sig)
    except ProcessLookupError:
        pass


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(path, size=4096):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode(errors="replace")
    except OSError:
        return ""
