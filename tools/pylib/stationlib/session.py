"""A station run's folder (a session) on the station's disk, as it is kept
while the run goes on, so that a station killed at any moment can be
started again on it:

  SESSION/session.json          the session: its plan (argument, phones, the
                                way to them), whether it is still open, and
                                every phone's phase or result, rewritten as
                                phones change
  SESSION/index.html, junit.xml rewritten as phones finish
  SESSION/station.log           the station's own notes
  SESSION/lock                  held (flock) by the station running the session
  SESSION/phones/NAME/          one folder per phone, apart from the
                                session's own files: state.json (its phase,
                                tester pid, boot id, start, argument and,
                                once judged, its records), station.log,
                                console.txt, ramcheck.log, report.json, charts/

A session is open from its start until every phone's result is stored or
the station was stopped (Ctrl-C); a station started again on the same
output resumes the newest open session that no other station holds."""
import fcntl
import hashlib
import os
import re
import time

from . import files

FORMAT = "ramcheck-station-session"
VERSION = 1
PHONE_FORMAT = "ramcheck-station-phone"
MAX_NAME = 64  # characters of a serial kept in its folder's name


def safe_name(serial):
    """The phone's folder name: the serial itself where it is a plain,
    short name; else its safe characters (at most MAX_NAME) and a digest
    of the whole serial, so that no two serials share a folder
    (192.168.1.5:5555, 192.168.1.5_5555), no serial names "." or "..",
    and no serial makes a name too long for the file system."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", serial)
    if name == serial and name.strip(".") and len(name) <= MAX_NAME:
        return name
    return f"{name.strip('.')[:MAX_NAME] or '_'}-{hashlib.sha256(serial.encode()).hexdigest()[:8]}"


def phone_folder(session_dir, serial):
    return os.path.join(session_dir, "phones", safe_name(serial))


def state_path(session_dir, serial):
    return os.path.join(phone_folder(session_dir, serial), "state.json")


def new_name(out):
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    name, n = stamp, 1
    while os.path.exists(os.path.join(out, name)):
        n += 1
        name = f"{stamp}-{n}"
    return name


class Session:
    def __init__(self, out, name, data):
        self.out, self.name, self.data = out, name, data
        self.folder = os.path.join(out, name)
        self.lock_fd = None

    @property
    def plan(self):
        return self.data["plan"]

    @property
    def serials(self):
        return list(self.plan["serials"])

    @classmethod
    def create(cls, out, station, started, plan):
        name = new_name(out)
        os.makedirs(os.path.join(out, name, "phones"))
        s = cls(out, name, {"format": FORMAT, "version": VERSION, "station": station, "session": name,
                            "started": started, "argument": plan["argument"], "open": True, "ended": None,
                            "plan": plan, "phones": []})
        if not s.lock():
            raise OSError(f"{s.folder}: held by another station")
        return s

    @classmethod
    def load(cls, out, name):
        data = files.read_json(os.path.join(out, name, "session.json"))
        if not isinstance(data, dict) or data.get("format") != FORMAT or not isinstance(data.get("plan"), dict):
            return None
        return cls(out, name, data)

    def lock(self):
        """Holds the session for this station; False when another holds it."""
        try:
            fd = os.open(os.path.join(self.folder, "lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644)
        except OSError:  # a folder this station cannot write: not one it can run
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        self.lock_fd = fd
        return True

    def unlock(self):
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None

    def phone_folder(self, serial):
        return phone_folder(self.folder, serial)

    def state(self, serial):
        """The phone's saved state, or None (not started, or not whole)."""
        data = files.read_json(state_path(self.folder, serial))
        return data if isinstance(data, dict) and data.get("format") == PHONE_FORMAT else None

    def save(self, phones, open_=True):
        self.data["phones"] = phones
        self.data["open"] = open_
        if not open_:
            self.data["ended"] = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
        files.write_json(os.path.join(self.folder, "session.json"), self.data)


def sessions(out):
    """The names of the sessions in OUT, newest first."""
    try:
        names = [n for n in os.listdir(out) if os.path.isfile(os.path.join(out, n, "session.json"))]
    except OSError:
        return []
    return sorted(names, reverse=True)


def find_open(out, name=None):
    """The newest open session of OUT (or the one named NAME, when open)
    that no other station holds, locked for this one; None when there is
    none. (None, text) tells why a named one cannot be resumed."""
    for n in ([name] if name else sessions(out)):
        s = Session.load(out, n)
        if s is None:
            if name:
                return None, f"no session {name} in {out}"
            continue
        if not s.data.get("open"):
            if name:
                return None, f"session {name} is finished"
            continue
        if s.lock():
            return s, None
        if name:
            return None, f"session {name} is being run by another station"
    return None, None
