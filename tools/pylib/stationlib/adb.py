"""The adb side: Debian's real adb client, one command line per step. Kept
thin: it builds command lines and reads adb's answers; the runner decides.
Its tests check the command lines and the parsing of answers recorded from
the client (tests/station/fixtures/adb/), and run it with the real client
against the emulated phone's adb daemon (tests/station/adb_*_test.py); no
real phone can be reached where this is developed.

Every shell command ends with `echo @rc=$?`, so the command's own status is
read from its output: older adbd versions return 0 for every command, and
a missing marker means adb itself failed (the phone went away, the
connection closed: the client then says nothing and returns 0 with the
answer cut short).

A phone reached over the network (a HOST:PORT serial) is connected with
`adb connect` by the station itself: first, whenever the adb server no
longer lists it (a server started again knows none, and one gives up on a
phone away for minutes), and while it is waited for; each time said in the
phone's station.log."""
import os
import re
import shlex
import subprocess
import time

from ramlog.places import LOG_PLACES

from .transport import Device, Poll, Tester, TransportError

# On the phone: the tester, its wrapper, its console and exit status.
DIR = "/data/local/tmp/ramcheck-station"
LAUNCHED = f"{DIR}/launched"  # made by the one start that launches the tester
WRAPPER = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "station",
                                        "run-on-phone.sh"))

# adb's answers when the phone cannot be reached (for now or for good).
GONE = re.compile(r"device '[^']*' not found|no devices/emulators found|device offline|device not found")
TRANSIENT = re.compile(GONE.pattern + r"|error: closed|protocol fault|[Cc]onnection reset|device still "
                       r"(?:authorizing|connecting)|failed to get feature set|cannot connect to daemon")
# What the client says when a copy broke off with the connection (pull says
# nothing but its progress line); a reason of the phone's own is final.
TRANSFER_FINAL = re.compile(r"remote |No space left|Permission denied|does not exist|Read-only file system|"
                            r"No such file|Is a directory|Not a directory|cannot stat|failed to stat")
NOT_LISTED = re.compile(r"device '[^']*' not found")
TCP_SERIAL = re.compile(r"(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):\d{1,5}")
# States a wait does not change: the phone is there, and refuses.
REFUSING = ("unauthorized", "no permissions", "recovery", "sideload", "bootloader")
KEY_VALUE = re.compile(r"[a-z_]+:\S*")
RC = re.compile(r"\n?@rc=(\d+)\n?\Z")
MARK = "@@station@@"  # between the sections of the status command's answer


def run_command(argv, timeout):
    """(exit status, stdout, stderr) of the adb client; None for the status
    when it did not end within TIMEOUT seconds (it is killed)."""
    # Outside the terminal's process group: a Ctrl-C reaches the station,
    # which then stops every tester, and not the calls it stops them with.
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              process_group=0)
    except subprocess.TimeoutExpired:
        return None, "", ""
    except OSError as e:
        raise TransportError(f"cannot run {argv[0]}: {e.strerror}") from None
    return (done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))


def parse_devices(text):
    """[Device] of `adb devices -l`: a header, then per phone its serial,
    its state (which may be several words: "no permissions (...)") and
    key:value words."""
    found = []
    for line in text.replace("\r", "").split("\n"):
        if not line.strip() or line.startswith("List of devices") or line.startswith("* "):
            continue
        words = line.split()
        serial, rest = words[0], words[1:]
        state = []
        while rest and not KEY_VALUE.fullmatch(rest[0]):
            state.append(rest.pop(0))
        info = dict(w.split(":", 1) for w in rest if KEY_VALUE.fullmatch(w))
        found.append(Device(serial, " ".join(state) or "unknown", info))
    return found


def over_tcp(serial):
    """True for a phone adb reaches over the network (HOST:PORT)."""
    return bool(serial and TCP_SERIAL.fullmatch(serial))


def parse_meminfo(text):
    m = re.search(r"^MemTotal:\s+(\d+) kB", text, re.M)
    return int(m.group(1)) // 1024 if m else None


def parse_log_lines(text):
    """{path: lines} of `echo PATH $(wc -l < PATH)` lines."""
    found = {}
    for line in text.split("\n"):
        parts = line.split()
        if len(parts) == 2 and parts[0] in LOG_PLACES and parts[1].isdigit():
            found[parts[0]] = int(parts[1])
    return found


def parse_poll(text, boot_id):
    """Poll of the status command's sections: boot id, exit status, "alive",
    the console's end."""
    parts = re.split(rf"^{MARK}\n?", text, maxsplit=3, flags=re.M)
    if len(parts) != 4:
        raise TransportError(f"unexpected answer: {text[:200]!r}", transient=True)
    now_boot, status, alive = (p.strip() for p in parts[:3])
    console = parts[3]
    if status.isdigit():  # kept on /data: it outlives a restart that came after the end
        return Poll("exited", status=int(status), console=console)
    if boot_id and now_boot and now_boot != boot_id:
        return Poll("restarted", console=console)
    if alive == "alive":
        return Poll("running", console=console)
    return Poll("vanished", console=console, text="the tester is not running and left no exit status")


def parse_tester(text):
    """Tester of the tester command's sections: the wrapper's pid, that
    process's command line, the exit status, pidof's pids."""
    parts = re.split(rf"^{MARK}\n?", text, maxsplit=3, flags=re.M)
    if len(parts) != 4:
        raise TransportError(f"unexpected answer: {text[:200]!r}", transient=True)
    pid, command, status, others = (p.strip() for p in parts)
    pid = int(pid) if pid.isdigit() else None
    mine = pid is not None and "ramcheck_mode" in command
    others = [int(p) for p in others.split() if p.isdigit() and int(p) != pid]
    return Tester(pid=pid, running=mine or bool(others), status=int(status) if status.isdigit() else None,
                  others=others)


class AdbTransport:
    name = "adb"
    console = f"{DIR}/console.txt"

    def __init__(self, adb="adb", run=run_command, timeout=60, push_timeout=300, log=None):
        self.adb = adb
        self.run = run
        self.timeout = timeout
        self.push_timeout = push_timeout
        self.log = log or (lambda serial, text: None)
        self.mode = {}  # serial -> "adbd" or "su"
        self.connected = {}  # serial -> adb's answer to the last `adb connect`
        self.pause = 2.0  # seconds between looks at a phone over TCP that is away

    def _adb(self, serial, args, timeout=None):
        status, out, err = self._client(serial, args, timeout)
        if over_tcp(serial) and status != 0 and NOT_LISTED.search(err + out):
            # The server forgot the phone (it was started again, or gave up
            # on it): the command never reached the phone, so it is run again.
            if self.connect(serial, "the adb server does not list it"):
                status, out, err = self._client(serial, args, timeout)
        return status, out, err

    def _client(self, serial, args, timeout):
        argv = [self.adb] + (["-s", serial] if serial else []) + list(args)
        status, out, err = self.run(argv, timeout or self.timeout)
        self.log(serial, f"$ {shlex.join(argv)} -> {status}" + (f": {err.strip()[:300]}" if err.strip() else ""))
        if status is None:
            raise TransportError(f"adb did not answer within {timeout or self.timeout} s: {shlex.join(args)}",
                                 transient=True)
        # The client's notes on starting a server ("* daemon not running; starting now at tcp:5037") are no answer.
        return status, out, "".join(line for line in err.splitlines(True) if not line.startswith("* "))

    def connect(self, serial, why):
        """`adb connect SERIAL` for a phone over TCP; True when adb says it
        connected (or already was). Said in the phone's log."""
        status, out, err = self._client(None, ["connect", serial], None)
        said = self.connected[serial] = " ".join((out + err).split())
        self.log(serial, f"{serial} is a phone over TCP and {why}: adb connect {serial}: {said}")
        return status == 0 and ("connected to" in said and "failed" not in said)

    def _fail(self, what, status, out, err, cut_short=False):
        """Raises the TransportError of a failed call. CUT_SHORT: an answer
        that ended without its marker and without a word of adb's is a
        connection that closed mid-command, worth another try."""
        text = (err.strip() or out.strip() or f"exit status {status}").split("\n")[0]
        quiet = cut_short and not err.strip()
        raise TransportError(f"{what}: {'the connection closed before the command ended' if quiet else text}",
                             transient=bool(TRANSIENT.search(err + out)) or quiet, gone=bool(GONE.search(err + out)))

    def _fail_copy(self, what, status, out, err):
        """A push or pull that failed: tried again unless the phone gave a
        reason of its own (no space, no such file)."""
        text = (err.strip() or out.strip() or f"exit status {status}").split("\n")[0]
        raise TransportError(f"{what}: {text}", transient=not TRANSFER_FINAL.search(err + out),
                             gone=bool(GONE.search(err + out)))

    def sh(self, serial, command, root=True, timeout=None):
        """(status, output) of COMMAND in the phone's shell, as root when ROOT."""
        if root and self.mode.get(serial) == "su":
            command = f"su -c {shlex.quote(command)}"
        status, out, err = self._adb(serial, ["shell", f"{command}; r=$?; echo; echo @rc=$r"], timeout)
        out = out.replace("\r\n", "\n")
        m = RC.search(out)
        if not m:
            self._fail(f"adb shell {command.split()[0]}", status, out, err, cut_short=True)
        body = out[:m.start()]
        return int(m.group(1)), body[:-1] if body.endswith("\n") else body

    def _sh_ok(self, serial, command, root=True, timeout=None):
        status, out = self.sh(serial, command, root, timeout)
        if status != 0:
            raise TransportError(f"{command.split()[0]} on the phone: exit status {status}: {out.strip()[:200]}")
        return out

    def devices(self):
        status, out, err = self._adb(None, ["devices", "-l"])
        if status != 0:
            self._fail("adb devices", status, out, err)
        return parse_devices(out)

    def root(self, serial):
        """adbd as root (`adb root` on userdebug and eng builds), else su."""
        if self._uid(serial, False) == "0":
            self.mode[serial] = "adbd"
            return "adbd"
        status, out, err = self._adb(serial, ["root"])
        answer = (out + err).strip()
        if GONE.search(answer):
            self._fail("adb root", status, out, err)
        if "restarting adbd as root" in answer:
            self.wait_back(serial, self.timeout)
            if self._uid(serial, False) == "0":
                self.mode[serial] = "adbd"
                return "adbd"
        status, out = self.sh(serial, "su -c 'id -u'", root=False)
        if status == 0 and out.strip() == "0":
            self.mode[serial] = "su"
            return "su"
        raise TransportError(f"no root: {answer.splitlines()[0] if answer else 'adb root failed'}, and no su")

    def _uid(self, serial, root):
        status, out = self.sh(serial, "id -u", root)
        return out.strip() if status == 0 else None

    def getprop(self, serial, key):
        return self._sh_ok(serial, f"getprop {shlex.quote(key)}", root=False).strip()

    def mem_total_mb(self, serial):
        return parse_meminfo(self._sh_ok(serial, "cat /proc/meminfo", root=False))

    def boot_id(self, serial):
        return self._sh_ok(serial, "cat /proc/sys/kernel/random/boot_id", root=False).strip() or None

    def log_lines(self, serial):
        places = " ".join(LOG_PLACES)
        return parse_log_lines(self._sh_ok(serial, f'for f in {places}; do [ -f "$f" ] && echo "$f $(wc -l < "$f")"; '
                                                   "done; true"))

    def install(self, serial, program):
        # A fresh folder each run: no console, pid or status of an earlier one.
        self._sh_ok(serial, f"rm -rf {DIR}")
        self._sh_ok(serial, f"mkdir -p {DIR}", root=False)
        for local, name in ((program, "ramcheck_mode"), (WRAPPER, "run.sh")):
            status, out, err = self._adb(serial, ["push", local, f"{DIR}/{name}"], self.push_timeout)
            if status != 0:
                self._fail_copy(f"adb push {name}", status, out, err)
        self._sh_ok(serial, f"chmod 755 {DIR}/ramcheck_mode {DIR}/run.sh")

    def ui(self, serial, on):
        self._sh_ok(serial, "start" if on else "stop")

    def start(self, serial, arg, seconds, claimed=False):
        # setsid and nohup: the run outlives the adb session (the program
        # keeps SIGHUP ignored when it was ignored at its start). The launch
        # is claimed first (mkdir is atomic): a start still on its way from a
        # station that was killed cannot launch a second tester once another
        # has claimed it (claim()).
        run = f"sh {DIR}/run.sh {shlex.quote(arg)} </dev/null >/dev/null 2>&1 &"
        self._sh_ok(serial, f"cd {DIR} && {'' if claimed else f'mkdir {LAUNCHED} && '}"
                            f"if command -v setsid >/dev/null; then setsid nohup {run} else nohup {run} fi")

    def claim(self, serial):
        """The tester's launch taken for a station started again: True when
        no launch was made (and none on its way can be made any more), False
        when one was."""
        status, _ = self.sh(serial, f"mkdir {LAUNCHED}")
        return status == 0

    POLL = (f"cat /proc/sys/kernel/random/boot_id; echo {MARK}; cat {DIR}/status 2>/dev/null; echo {MARK}; "
            f"p=$(cat {DIR}/pid 2>/dev/null); [ -n \"$p\" ] && [ -d /proc/$p ] && echo alive; echo {MARK}; "
            f"tail -c 4096 {DIR}/console.txt 2>/dev/null; true")

    def poll(self, serial, boot_id):
        try:
            _, out = self.sh(serial, self.POLL)
        except TransportError as e:
            if e.gone:
                return Poll("gone", text=str(e))
            raise
        return parse_poll(out, boot_id)

    def stop(self, serial):
        status, _ = self.sh(serial, f"kill -TERM $(cat {DIR}/pid)")
        return status == 0

    def wait_back(self, serial, seconds):
        if over_tcp(serial):
            return self._wait_tcp(serial, seconds)
        try:
            status, _, _ = self._adb(serial, ["wait-for-device"], max(1, seconds))
        except TransportError:
            return False  # not back in time
        return status == 0

    def _wait_tcp(self, serial, seconds):
        """A phone over TCP back within SECONDS: `adb wait-for-device` would
        wait for a phone the server no longer lists without ever connecting
        it, so the station connects it whenever it is not listed, and waits
        while the server connects an offline one again itself; a server
        being ended or started meanwhile ("failed to check server version")
        is asked again. A phone listed as refusing (unauthorized) is an
        error at once."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                device = next((d for d in self.devices() if d.serial == serial), None)
                if device and device.state == "device":
                    return True
                if device is None:
                    self.connect(serial, "the adb server does not list it")
            except TransportError as e:
                if not e.transient:
                    raise
                device = None  # a server that is being ended or started: asked again
            if device and device.state.startswith(REFUSING):
                said = self.connected.get(serial)
                raise TransportError(f"adb says the phone is {device.state}" +
                                     (f" (adb connect: {said})" if said else ""))
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(self.pause, left))

    def fetch(self, serial, remote, local):
        """REMOTE copied (as root) into the run's folder, readable, then
        pulled: /cache is root's only. The copy is removed again."""
        copy = f"{DIR}/pull.tmp"
        status, _ = self.sh(serial, f"[ -f {shlex.quote(remote)} ] && cp {shlex.quote(remote)} {copy} && "
                                    f"chmod 644 {copy}")
        if status != 0:
            self.sh(serial, f"rm -f {copy}")
            return False
        try:
            status, out, err = self._adb(serial, ["pull", copy, local], self.push_timeout)
        finally:
            try:
                self.sh(serial, f"rm -f {copy}")
            except TransportError as e:  # the phone went away: the next install clears it
                self.log(serial, f"the pulled copy could not be removed: {e}")
        if status != 0:
            self._fail_copy(f"adb pull {remote}", status, out, err)
        return True

    TESTER = (f"p=$(cat {DIR}/pid 2>/dev/null); echo \"$p\"; echo {MARK}; [ -n \"$p\" ] && "
              f"[ -r /proc/$p/cmdline ] && tr '\\0' ' ' < /proc/$p/cmdline; echo; echo {MARK}; "
              f"cat {DIR}/status 2>/dev/null; echo {MARK}; pidof ramcheck_mode 2>/dev/null; true")

    def tester(self, serial):
        """The station's tester on the phone, read there: its pid (the
        wrapper's pid file) and that process's command line, its exit
        status, and any other ramcheck_mode process (pidof)."""
        _, out = self.sh(serial, self.TESTER)
        return parse_tester(out)

    def cleanup(self, serial):
        self._sh_ok(serial, f"rm -rf {DIR}")

    def keep(self, serial):
        return {}  # the phone keeps its tester's pid and status itself

    def restore(self, serial, kept):
        pass

    def close(self):
        pass
