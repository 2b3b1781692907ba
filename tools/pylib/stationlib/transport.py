"""What the runner needs from the way it reaches a phone. Two kinds do it:
adb (a real phone, adb.py) and the emulated phone (emu.py); the tests add a
scripted one. Each offers the same calls:

  devices()                      [Device]: the phones it can see, in any state
  root(serial)                   how commands get root ("adbd", "su", "root")
  getprop(serial, key)           a system property, "" when unset
  mem_total_mb(serial)           MemTotal in MB, or None
  boot_id(serial)                changes when the phone restarts
  log_lines(serial)              {log path: lines} of the logs already there
  install(serial, program)       the tester and its wrapper onto the phone
  ui(serial, on)                 stop or start the phone's UI (booted phones)
  start(serial, arg, seconds, claimed=False)
                                 start the run, detached from the connection (once: the
                                 launch is claimed on the phone, unless claim() took it)
  claim(serial)                  take the launch for a restarted station: True when no start
                                 launched a tester (nor can any still on its way)
  poll(serial, boot_id)          Poll: running (console tail), exited, restarted, gone
  stop(serial)                   end a run that ran out of time
  wait_back(serial, seconds)     True when the phone is back within SECONDS
  fetch(serial, remote, local)   copy a file off the phone; False when it is missing
  tester(serial)                 Tester: the station's tester on the phone (its pid and
                                 whether it runs, its exit status), and any other one running
  cleanup(serial)                remove the station's work files from the phone
  keep(serial)                   what the way to the phone needs kept on the station's disk
                                 to reach a running tester again ({} for adb)
  restore(serial, kept)          reach it again after the station was restarted
  close()

A call that cannot reach the phone raises TransportError; `transient` says
whether trying again may help (a phone that went offline for a moment)."""
import dataclasses
import time


class TransportError(Exception):
    def __init__(self, text, transient=False, gone=False):
        super().__init__(text)
        self.transient = transient
        self.gone = gone  # the phone is not attached (any more)


@dataclasses.dataclass
class Device:
    serial: str
    state: str            # "device" when usable; "offline", "unauthorized", ...
    info: dict = dataclasses.field(default_factory=dict)  # model, product, usb, transport_id


@dataclasses.dataclass
class Tester:
    pid: int = None       # the station's tester (its wrapper's pid file), or None
    running: bool = False  # a tester runs on the phone: that pid (its command line the tester's) or another
    status: int = None    # the exit status its wrapper wrote, or None
    others: list = dataclasses.field(default_factory=list)  # pids of testers the station did not start


@dataclasses.dataclass
class Poll:
    state: str            # "running", "exited", "restarted", "gone", "vanished"
    status: int = None    # the tester's exit status, for "exited"
    console: str = ""     # the end of the tester's console, while running
    text: str = ""        # why, for "gone" and "vanished"


def retry(call, attempts=3, pause=2.0, sleep=time.sleep):
    """CALL(), tried again after a transient TransportError, ATTEMPTS times
    in all; the last error is raised."""
    for attempt in range(attempts):
        try:
            return call()
        except TransportError as e:
            if not e.transient or attempt == attempts - 1:
                raise
            sleep(pause * (attempt + 1))
    return None
