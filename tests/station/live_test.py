#!/usr/bin/python3
"""The live view. The station's HTTP server on its output folder (on
127.0.0.1 only): regular files under the folder, never through a link,
never a listing, never a write, nothing outside. Then a session over the
scripted adb client (fake_adb.py) served with --serve, watched in
headless chromium: a phone's tile turns from running to its verdict
without the page being loaded again by hand, and the page stops
refreshing once the session is done."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from stationlib import serve  # noqa: E402
from support import FAKE_ADB, FAKE_TESTER, STATION, Browser, FakeLab, fixture, free_port, page_facts  # noqa: E402


def ask(port, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.read(), dict(r.getheaders())
    finally:
        c.close()


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="station-serve-")
        out = cls.out = os.path.join(cls.tmp, "out")
        os.makedirs(os.path.join(out, "S1", "phones", "P1"))
        for rel, text in (("S1/index.html", "<p>overview</p>"), ("S1/phones/P1/ramcheck.log", "log\n"),
                          ("S1/.index.html.x.tmp", "half"), ("S1/phones/P1/index.html", "<p>P1</p>")):
            with open(os.path.join(out, rel), "w") as f:
                f.write(text)
        with open(os.path.join(cls.tmp, "secret.txt"), "w") as f:
            f.write("secret\n")
        os.symlink(os.path.join(cls.tmp, "secret.txt"), os.path.join(out, "S1", "link.txt"))
        os.symlink(cls.tmp, os.path.join(out, "S1", "up"))
        os.mkfifo(os.path.join(out, "S1", "pipe"))
        cls.server = serve.start(out, ("127.0.0.1", 0), lambda: "S1")
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.tmp)

    def test_only_regular_files_under_the_folder(self):
        self.assertEqual(self.server.server_address[0], "127.0.0.1")
        cases = [
            ("GET", "/S1/index.html", 200, b"<p>overview</p>"),
            ("GET", "/S1/phones/P1/ramcheck.log", 200, b"log\n"),
            ("GET", "/S1/phones/P1/", 200, b"<p>P1</p>"),        # a folder: its page, never a listing
            ("GET", "/S1/phones/", 404, None),                   # no page: no listing
            ("GET", "/S1/link.txt", 404, None),                  # a link to a file outside
            ("GET", "/S1/up/secret.txt", 404, None),             # a link to a folder outside
            ("GET", "/S1/../secret.txt", 404, None),
            ("GET", "/S1/%2e%2e/secret.txt", 404, None),
            ("GET", "/S1/..%2fsecret.txt", 404, None),
            ("GET", "/S1/.index.html.x.tmp", 404, None),         # a file being replaced
            ("GET", "/S1/pipe", 404, None),                      # never opened: not a regular file
            ("GET", "/S1/%ff", 404, None),
            ("HEAD", "/S1/index.html", 200, b""),
            ("POST", "/S1/index.html", 405, None),
            ("PUT", "/S1/new.html", 405, None),
            ("DELETE", "/S1/index.html", 405, None),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                got, data, headers = ask(self.port, method, path)
                self.assertEqual(got, status, data)
                if body is not None:
                    self.assertEqual(data, body)
                self.assertNotIn(b"secret", data)
        status, _, headers = ask(self.port, "GET", "/")
        self.assertEqual((status, headers["Location"]), (302, "/S1/index.html"))
        self.assertEqual(ask(self.port, "GET", "/S1/phones/P1/ramcheck.log")[2]["Content-Type"],
                         "text/plain; charset=utf-8")
        self.assertFalse(os.path.exists(os.path.join(self.out, "S1", "new.html")))

    def test_another_address_only_when_asked(self):
        self.assertEqual(serve.parse_address("8080"), ("127.0.0.1", 8080))
        self.assertEqual(serve.parse_address("0.0.0.0:8080"), ("0.0.0.0", 8080))
        self.assertEqual(serve.parse_address("[::1]:8080"), ("::1", 8080))
        for bad in ("", "x", ":80", "1.2.3.4:99999", "localhost:http"):
            with self.subTest(bad), self.assertRaises(ValueError):
                serve.parse_address(bad)


@unittest.skipUnless(Browser.available(), "no chromium and chromedriver (Debian's chromium, chromium-driver)")
class Live(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="station-live-")
        self.lab = FakeLab(os.path.join(self.tmp, "lab"))
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.stop()
        self.lab.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_tile_turns_to_its_verdict(self):
        self.lab.add("QUICK", fixture("clean.log", "QUICK"), seconds=0.3)
        self.lab.add("SLOW", fixture("weak_bit.log", "SLOW"), seconds=6, status=1)
        out = os.path.join(self.tmp, "out")
        port = free_port()
        proc = subprocess.Popen([STATION, "run", "--cycles", "3:1", "--adb", FAKE_ADB, "--arm64", FAKE_TESTER,
                                 "--out", out, "--poll", "0.2", "--station", "line-1", "--serve", str(port),
                                 "--serial", "QUICK", "--serial", "SLOW"], env=self.lab.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            end = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), end, "the station never served")
                    self.assertIsNone(proc.poll(), proc.stdout.read() if proc.poll() is not None else "")
                    time.sleep(0.05)
            self.browser = Browser(size=(1366, 768)).start()
            self.browser.open(f"http://127.0.0.1:{port}/")
            self.browser.script("window.loadedOnce = true")  # gone if the page were loaded again
            seen = []
            end = time.monotonic() + 60
            while time.monotonic() < end:
                tiles = {t["serial"]: t["verdict"] for t in page_facts(self.browser)["tiles"]}
                if not seen or seen[-1] != tiles.get("SLOW"):
                    seen.append(tiles.get("SLOW"))
                if tiles.get("SLOW") == "FAIL":
                    break
                time.sleep(0.2)
            self.assertEqual((seen[0], seen[-1]), ("running", "FAIL"), seen)
            self.assertTrue(self.browser.script("return window.loadedOnce === true"), "no reload by hand or script")
            status = proc.wait(timeout=60)
            self.assertEqual(status, 1, proc.stdout.read())
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        session = os.path.join(out, sorted(os.listdir(out))[0])
        with open(os.path.join(session, "session.json")) as f:
            self.assertFalse(json.load(f)["open"])
        # The session's last page refreshes no more.
        self.browser.open(os.path.join(session, "index.html"))
        self.browser.script("window.loadedOnce = true")
        time.sleep(2.5)
        self.assertEqual(page_facts(self.browser)["open"], "0")
        self.assertTrue(self.browser.script("return window.loadedOnce === true"), "not loaded again once done")


if __name__ == "__main__":
    unittest.main()
