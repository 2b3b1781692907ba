"""The phone's moving parts, run inside the namespace beside the program
(started by setup.sh before the program's start, ended with the namespace):

- the key devices: holds every /dev/input/eventN FIFO open for writing, so
  the program's open never blocks, and plays the key script into them as
  input_event records of this host's layout;
- /proc/meminfo: a FIFO that answers each open with free memory less what
  the program has mapped since its first look, so the pool stays small;
- the sensors: thermal zones that warm up with the program's CPU load,
  clocks that rise under load, and the online list the kernel keeps.

usage: devices.py CONFIG.json ROOT   (ROOT: the sandbox root before the chroot;
                                    the config's own paths are host paths)
"""
import array
import ctypes
import fcntl
import json
import math
import os
import signal
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))  # the tools' packages
from vphone.tree import online_list  # noqa: E402

EV_SYN, EV_KEY, SYN_REPORT = 0, 1, 0
EVENT_FORMAT = "@llHHi"  # struct input_event: struct timeval, type, code, value
TICK = 0.25

log_lock = threading.Lock()


def log(cfg, text):
    with log_lock, open(cfg["devices_log"], "a") as f:
        f.write(f"{time.monotonic() - cfg['t0']:8.3f} {text}\n")


def write_atomic(path, text):
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".new")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def program_pid(root):
    """The program's pid in the namespace: 1, unless boot.sh started it as a
    child and said so."""
    try:
        with open(os.path.join(root, ".phone/program.pid")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1


def program_status(root):
    """Fields of the program's /proc/PID/status."""
    fields = {}
    try:
        with open(os.path.join(root, f"proc/{program_pid(root)}/status")) as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.split()
    except OSError:
        pass
    return fields


def program_cpu_seconds(root):
    try:
        with open(os.path.join(root, f"proc/{program_pid(root)}/stat")) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


# --- /proc/meminfo ----------------------------------------------------------

def meminfo_text(cfg, used_kb):
    """MemFree + Cached is the free memory given less what the program maps:
    a third starts as page cache, which gives way once MemFree is used up."""
    m = cfg["meminfo"]
    free_start = m["free_kb"] * 2 // 3
    free = max(0, free_start - used_kb)
    cached = max(0, m["free_kb"] - free_start - max(0, used_kb - free_start))
    total = m["total_kb"]
    rows = [("MemTotal", total), ("MemFree", free), ("MemAvailable", free + cached),
            ("Buffers", 10240), ("Cached", cached), ("SwapCached", 0),
            ("Active", total // 4), ("Inactive", total // 8), ("SwapTotal", 0),
            ("SwapFree", 0), ("Dirty", 64), ("Mlocked", used_kb)]
    return "".join(f"{k + ':':<16}{v:>8} kB\n" for k, v in rows)


IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10
INOTIFY_EVENT = struct.Struct("iIII")


def inotify_watch(path, mask):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), mask) < 0:
        raise OSError(ctypes.get_errno(), f"inotify on {path}")
    return fd


def inotify_events(fd):
    data = os.read(fd, 4096)
    at = 0
    while at < len(data):
        _, mask, _, length = INOTIFY_EVENT.unpack_from(data, at)
        at += INOTIFY_EVENT.size + length
        yield mask


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except BlockingIOError:
        pass


def serve_meminfo(cfg):
    """Every open of the FIFO gets one text computed when that open is seen,
    that is after the slot the program allocated just before it. This
    process holds the FIFO open read-write, so the program's open never
    waits, and follows the opens and closes in order through inotify: a
    close drops whatever its reader left unread, an open gets a fresh text.
    (A reader must stop at what it wants: no end of file ever comes.)"""
    fifo = cfg["meminfo_fifo"]
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    events = inotify_watch(fifo, IN_OPEN | IN_CLOSE_NOWRITE)
    baseline = None
    while True:
        for mask in inotify_events(events):
            drain(fd)
            if not mask & IN_OPEN:
                continue
            vm = program_status(cfg["root"]).get("VmSize", ["0"])
            size_kb = int(vm[0]) if vm else 0
            if baseline is None:  # the first look comes before any slot exists
                baseline = size_kb
            used = max(0, size_kb - baseline)
            os.write(fd, meminfo_text(cfg, used).encode())
            log(cfg, f"meminfo read: program holds {used // 1024} MB more than at its first look")


# --- sensors ----------------------------------------------------------------

def run_sensors(cfg):
    sysroot = cfg["sys"]
    zones = cfg["zones"]
    load_avg, last_cpu, last_t = 0.0, program_cpu_seconds(cfg["root"]), time.monotonic()
    cores = cfg["cores"]
    while True:
        time.sleep(TICK)
        now, cpu = time.monotonic(), program_cpu_seconds(cfg["root"])
        load = max(0.0, (cpu - last_cpu) / max(now - last_t, 1e-3))  # cores busy
        load_avg += (load - load_avg) * (1 - math.exp(-(now - last_t) / 3.0))
        last_cpu, last_t = cpu, now
        for index, (ambient, heat, milli) in zones.items():
            t = ambient + heat * load_avg
            value = int(t * 1000) if milli else int(round(t))
            write_atomic(f"{sysroot}/devices/virtual/thermal/thermal_zone{index}/temp", f"{value}\n")
        cpu_dir = f"{sysroot}/devices/system/cpu"
        flags = []
        for i in range(cores):
            try:
                with open(f"{cpu_dir}/cpu{i}/online") as f:
                    flags.append(f.read(1) == "1")
            except OSError:
                flags.append(i == 0)
        write_atomic(f"{cpu_dir}/online", online_list(flags) + "\n")
        for i in range(cores):
            freqs = cfg["freqs"][i]
            cur = freqs[-1] if load_avg > 0.3 and flags[i] else freqs[2]
            for name in ("scaling_cur_freq", "cpuinfo_cur_freq"):
                write_atomic(f"{cpu_dir}/cpu{i}/cpufreq/{name}", f"{cur}\n")


# --- keys -------------------------------------------------------------------

def key_record(code, value):
    now = time.time()
    sec, usec = int(now), int((now % 1) * 1e6)
    return (struct.pack(EVENT_FORMAT, sec, usec, EV_KEY, code, value) +
            struct.pack(EVENT_FORMAT, sec, usec, EV_SYN, SYN_REPORT, 0))


def wait_for_console(cfg, text, start, timeout):
    deadline = time.monotonic() + timeout
    needle = text.encode()
    while time.monotonic() < deadline:
        try:
            with open(cfg["console"], "rb") as f:
                f.seek(start)
                data = f.read()
            at = data.find(needle)
            if at >= 0:
                return start + at + len(needle)
        except OSError:
            pass
        time.sleep(0.05)
    return -1


def unread_bytes(fd):
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return buf[0]


def send(cfg, fd, record, what):
    """Writes one key record pair and waits until the program has read it,
    as an operator waits for the screen: records queued on two devices would
    otherwise be read device by device, not in the order they were pressed."""
    os.write(fd, record)
    deadline = time.monotonic() + cfg["wait_timeout"]
    while unread_bytes(fd) and time.monotonic() < deadline:
        time.sleep(0.005)
    left = unread_bytes(fd)
    log(cfg, what if not left else f"{what}, still unread after {cfg['wait_timeout']} s")


def play_keys(cfg, fds):
    codes = {"power": 116, "vol-up": 115, "vol-down": 114}
    seen = 0
    for cmd in cfg["script"]:
        kind = cmd[0]
        if kind == "press":
            key, held = cmd[1], cmd[2]
            fd = fds[cfg["key_device"][key]]
            send(cfg, fd, key_record(codes[key], 1), f"key {key} down")
            time.sleep(held)
            send(cfg, fd, key_record(codes[key], 0), f"key {key} up")
            time.sleep(0.05)
        elif kind == "wait":
            time.sleep(cmd[1])
        elif kind == "wait-for":
            at = wait_for_console(cfg, cmd[1], seen, cfg["wait_timeout"])
            if at < 0:
                log(cfg, f"key script stopped: no {cmd[1]!r} on the console within {cfg['wait_timeout']} s")
                return
            seen = at
            log(cfg, f"console showed {cmd[1]!r}")
        elif kind == "signal":
            log(cfg, f"signal {cmd[1]} to the program")
            os.kill(program_pid(cfg["root"]), cmd[1])
    log(cfg, "key script done")


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    root = sys.argv[2]
    cfg.update(t0=time.monotonic(), root=root, sys=f"{root}/sys",
               meminfo_fifo=f"{root}/.phone/meminfo", ready=f"{root}/.phone/ready")
    cfg["input_fifos"] = {n: f"{root}/dev/input/event{n}" for n in cfg["input_events"]}
    cfg["zones"] = {int(k): v for k, v in cfg["zones"].items()}
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    # Read-write opens of a FIFO do not wait for a reader; holding them
    # keeps the program's read-only open from blocking and its poll quiet.
    fds = {n: os.open(path, os.O_RDWR) for n, path in cfg["input_fifos"].items()}
    for target in (serve_meminfo, run_sensors):
        threading.Thread(target=target, args=(cfg,), daemon=True).start()
    with open(cfg["ready"], "w") as f:
        f.write("ready\n")
    log(cfg, "devices ready")
    play_keys(cfg, fds)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
