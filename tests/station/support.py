"""Real parts the station's tests start themselves: a PostgreSQL server on a
temporary folder and a loopback port, and Debian's headless chromium driven
through chromedriver's WebDriver HTTP protocol. Each ends only the
processes it started, by their pid."""
import base64
import glob
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
STATION = os.path.join(PROJECT, "tools", "station", "ramcheck-station")


FIXTURES = os.path.join(PROJECT, "tests", "report", "fixtures")


def fixture(name, serial=None, day=None):
    """The report's fixture log NAME, as the phone SERIAL's (its serialno
    property) and of the day DAY (YYYYMMDD) where given."""
    with open(os.path.join(FIXTURES, name), "rb") as f:
        data = f.read()
    if serial:
        data = data.replace(b"ro.boot.serialno=VPHONE0001", f"ro.boot.serialno={serial}".encode())
    if day:
        data = data.replace(b"20261221-", day.encode() + b"-")
    return data


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def postgres_bin():
    """The folder of the newest installed PostgreSQL server, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    return os.path.dirname(found[-1]) if found else None


class Postgres:
    """A throw-away PostgreSQL server. Its server refuses to run as root, so
    as root it runs as the `postgres` user (or `nobody`)."""

    def __init__(self):
        self.bin = postgres_bin()
        self.tmp = tempfile.mkdtemp(prefix="station-pg-")
        self.data = os.path.join(self.tmp, "data")
        self.port = free_port()
        self.user = None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    self.user = pwd.getpwnam(name)
                    break
                except KeyError:
                    pass
            os.chmod(self.tmp, 0o755)
            os.chown(self.tmp, self.user.pw_uid, self.user.pw_gid)

    def _run(self, *argv):
        kw = {"user": self.user.pw_uid, "group": self.user.pw_gid, "extra_groups": []} if self.user else {}
        env = dict(os.environ, LC_ALL="C", LANG="C")
        return subprocess.run([os.path.join(self.bin, argv[0]), *argv[1:]], capture_output=True, text=True,
                              env=env, cwd=self.tmp, timeout=120, **kw)

    def start(self):
        done = self._run("initdb", "-D", self.data, "-U", "station", "--auth=trust", "-E", "UTF8", "--no-sync")
        if done.returncode:
            raise RuntimeError(f"initdb: {done.stderr}")
        options = f"-p {self.port} -k {self.tmp} -c listen_addresses=127.0.0.1 -c fsync=off"
        done = self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.tmp, "server.log"),
                         "-w", "-t", "60", "start")
        if done.returncode:
            raise RuntimeError(f"pg_ctl start: {done.stderr}{self.server_log()}")
        return self

    def server_log(self):
        try:
            with open(os.path.join(self.tmp, "server.log")) as f:
                return f.read()
        except OSError:
            return ""

    def url(self, db="postgres"):
        return f"postgresql://station@127.0.0.1:{self.port}/{db}"

    def create_db(self, name):
        import psycopg
        with psycopg.connect(self.url(), autocommit=True) as c:
            c.execute(f'CREATE DATABASE "{name}"')
        return self.url(name)

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.tmp, ignore_errors=True)


class Browser:
    """Debian's chromium, headless, through chromedriver on a loopback port."""

    ARGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync"]

    def __init__(self, size=(1400, 1000)):
        self.size = size
        self.driver = shutil.which("chromedriver")
        self.chromium = shutil.which("chromium") or "/usr/bin/chromium"
        self.proc = None
        self.session = None
        self.profile = tempfile.mkdtemp(prefix="station-chromium-")

    @staticmethod
    def available():
        return bool(shutil.which("chromedriver")) and bool(shutil.which("chromium"))

    def start(self):
        self.port = free_port()
        self.proc = subprocess.Popen([self.driver, f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                self._call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise RuntimeError("chromedriver did not answer")
                time.sleep(0.1)
        args = self.ARGS + [f"--user-data-dir={self.profile}", f"--window-size={self.size[0]},{self.size[1]}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # chromium's sandbox cannot run as root
        answer = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": self.chromium, "args": args}}}})
        self.session = answer["value"]["sessionId"]
        return self

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read().decode())

    def call(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)["value"]

    def open(self, path):
        """PATH (a file) or an http:// address."""
        self.call("POST", "/url", {"url": path if path.startswith("http") else "file://" + os.path.abspath(path)})

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def click(self, css):
        element = self.call("POST", "/element", {"using": "css selector", "value": css})
        self.call("POST", f"/element/{next(iter(element.values()))}/click", {})

    def screenshot(self):
        return base64.b64decode(self.call("GET", "/screenshot"))

    def stop(self):
        if self.session:
            try:
                self._call("DELETE", f"/session/{self.session}")
            except (urllib.error.URLError, ConnectionError):
                pass
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def page_facts(browser):
    """What the overview shows, read in the browser: the title, the tiles
    that show (serial, verdict, text, size), whether it scrolls sideways."""
    return browser.script("""
      var tiles = Array.prototype.filter.call(document.querySelectorAll('#grid .tile'), function (t) {
        return t.offsetParent !== null;
      }).map(function (t) {
        var box = t.getBoundingClientRect();
        return {serial: t.dataset.serial, verdict: t.dataset.verdict, text: t.innerText, width: box.width,
                height: box.height, href: t.getAttribute('href')};
      });
      var root = document.documentElement;
      return {title: document.title, tiles: tiles, open: document.body.dataset.open,
              sideways: root.scrollWidth > root.clientWidth, height: root.scrollHeight,
              summary: document.querySelector('#summary').innerText};
    """)


def phone_facts(browser):
    """What a phone's page shows: its text, its charts' widths as shown
    (0 for one that did not load), its links."""
    return browser.script("""
      return {text: document.body.innerText,
              images: Array.prototype.map.call(document.images, function (i) {
                return i.complete && i.naturalWidth ? i.getBoundingClientRect().width : 0; }),
              links: Array.prototype.map.call(document.querySelectorAll('ul.files a'), function (a) {
                return a.getAttribute('href'); })};
    """)


FAKE_ADB = os.path.join(HERE, "fake_adb.py")
FAKE_TESTER = os.path.join(HERE, "fake_tester.py")


class FakeLab:
    """Phones for fake_adb.py: a folder each, with its log fixture (the
    lines fake_tester.py writes), properties and boot id. Ends every fake
    tester it finds still running on its phones, by pid, when stopped."""

    def __init__(self, root):
        self.root = root
        self.phones = {}
        self.settings = {"push_delay": 0, "pull_delay": 0}
        os.makedirs(root, exist_ok=True)

    def add(self, serial, log, seconds=1.0, status=0, restart=False, booted=True, before=b"", state="device",
            props=None):
        name = f"phone{len(self.phones)}"
        d = os.path.join(self.root, name)
        for sub in ("root/cache", "root/data/local/tmp", "props"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        props = {"ro.product.cpu.abi": "arm64-v8a", "ro.product.cpu.abilist": "arm64-v8a,armeabi-v7a",
                 "ro.product.model": "Line Phone 8", "sys.boot_completed": "1" if booted else "", **(props or {})}
        for k, v in props.items():
            with open(os.path.join(d, "props", k), "w") as f:
                f.write(v)
        with open(os.path.join(d, "boot_id"), "w") as f:
            f.write("boot-1\n")
        self.script(serial, log, seconds, status, restart, d)
        if before:
            with open(os.path.join(d, "root", "cache", "ramcheck.log"), "wb") as f:
                f.write(before)
        self.phones[serial] = {"dir": name, "state": state}
        self.save()
        return d

    def script(self, serial, log, seconds=1.0, status=0, restart=False, folder=None):
        """What the phone's next tester does: the log it writes, how long, how it ends."""
        d = folder or self.folder(serial)
        with open(os.path.join(d, "run.log"), "wb") as f:
            f.write(log)
        with open(os.path.join(d, "tester.json"), "w") as f:
            json.dump({"log": os.path.join(d, "run.log"), "seconds": seconds, "status": status,
                       "restart": restart}, f)

    def folder(self, serial):
        return os.path.join(self.root, self.phones[serial]["dir"])

    def save(self, **settings):
        self.settings.update(settings)
        with open(os.path.join(self.root, "lab.json.tmp"), "w") as f:
            json.dump(dict(self.settings, phones=self.phones), f)
        os.replace(os.path.join(self.root, "lab.json.tmp"), os.path.join(self.root, "lab.json"))

    def env(self):
        return dict(os.environ, FAKE_ADB_LAB=self.root)

    def testers(self, serial):
        """[(event, pid, time)] of the phone's testers: "start" and "end"."""
        try:
            with open(os.path.join(self.folder(serial), "testers.log")) as f:
                return [(w[0], int(w[1]), float(w[2])) for w in (line.split() for line in f)]
        except OSError:
            return []

    def stop(self):
        for serial in self.phones:
            ended = {pid for what, pid, _ in self.testers(serial) if what == "end"}
            for what, pid, _ in self.testers(serial):
                if what == "start" and pid not in ended:
                    try:
                        if os.readlink(f"/proc/{pid}/cwd").startswith(self.folder(serial)):
                            os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


class StationProcess:
    """A station run as its own process, to be killed (SIGKILL) at a phase
    its phones' state files show, and started again with the same command."""

    def __init__(self, argv, out, env=None):
        self.argv, self.out, self.env = argv, out, env
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        return self

    def session(self):
        names = sorted(n for n in os.listdir(self.out) if os.path.isdir(os.path.join(self.out, n))) \
            if os.path.isdir(self.out) else []
        return os.path.join(self.out, names[-1]) if names else None

    def states(self):
        folder = self.session()
        found = {}
        try:
            names = os.listdir(os.path.join(folder, "phones")) if folder else []
        except FileNotFoundError:  # the session's folder is being made
            names = []
        for name in names:
            try:
                with open(os.path.join(folder, "phones", name, "state.json")) as f:
                    state = json.load(f)
                found[state["serial"]] = state
            except (OSError, ValueError, KeyError):
                pass
        return found

    def phases(self):
        return {s: state["phase"] for s, state in self.states().items()}

    def wait_for(self, test, what, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            phases = self.phases()
            if test(phases):
                return phases
            if self.proc.poll() is not None:
                raise AssertionError(f"the station ended before {what}: {self.proc.communicate()[0]}")
            time.sleep(0.02)
        self.proc.kill()
        self.proc.communicate()
        raise AssertionError(f"never {what}: {self.phases()}")

    def kill_when(self, test, what, seconds=60):
        phases = self.wait_for(test, what, seconds)
        self.proc.send_signal(signal.SIGKILL)
        self.proc.communicate()
        return phases

    def finish(self, seconds=120):
        out, _ = self.proc.communicate(timeout=seconds)
        return self.proc.returncode, out
