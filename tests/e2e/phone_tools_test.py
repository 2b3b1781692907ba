#!/usr/bin/env python3
"""The virtual phone's own logic that a wrong run would not show plainly:
key scripts, the online list the fake kernel keeps, the frame choice,
reading text back from pixels and the summary of an odd log."""
import os
import sys
import unittest

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from vphone import devices, frames, keyscript, screentext, summary  # noqa: E402

PHONE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "phone", "phone")


class KeyScript(unittest.TestCase):
    def test_commands(self):
        script = "vol-down; hold power 1.5s\nwait 250ms # pause\nwait-for cycle: 1  errors:;signal term"
        self.assertEqual(keyscript.parse(script), [
            ["press", "vol-down", 0.08], ["press", "power", 1.5], ["wait", 0.25],
            ["wait-for", "cycle: 1  errors:"], ["signal", 15]])

    def test_errors(self):
        for bad in ("volume-up", "hold menu 1s", "wait 2", "wait-for", "signal NOPE", "power now"):
            with self.subTest(bad=bad), self.assertRaises(keyscript.ScriptError):
                keyscript.parse(bad)


class FakeKernel(unittest.TestCase):
    def test_online_list(self):
        cases = [([True], "0"), ([True, True, True, True], "0-3"),
                 ([True, False, True, True, False, True], "0,2-3,5"), ([False, False], "")]
        for flags, text in cases:
            with self.subTest(flags=flags):
                self.assertEqual(devices.online_list(flags), text)

    def test_meminfo_falls_by_what_the_program_maps(self):
        # MemFree and Cached together, whatever the share of the page cache:
        # a fixed Cached above the program's margin would let the pool grow
        # without end.
        def figures(free_mb, used_mb):
            text = devices.meminfo_text({"meminfo": {"free_kb": free_mb * 1024, "total_kb": 4 << 20}},
                                        used_mb * 1024)
            rows = {k: int(v) for k, v, *_ in (line.split() for line in text.splitlines())}
            return rows["MemFree:"], rows["Cached:"]
        cases = [(200, 0, 200), (200, 72, 128), (900, 500, 400), (900, 772, 128), (900, 1000, 0)]
        for free_mb, used_mb, left in cases:
            with self.subTest(free=free_mb, used=used_mb):
                free, cached = figures(free_mb, used_mb)
                self.assertEqual(free + cached, left * 1024)
                self.assertLessEqual(cached, free_mb * 1024 // 3 + 1)


class Sandbox(unittest.TestCase):
    """The sandbox reports how its first process ended, as the summary shows
    it: a signal as 128+N, SIGKILL too (unshare --fork says 1 there)."""
    def test_ending_of_the_first_process(self):
        import signal
        import subprocess
        import time
        sandbox = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "sandbox",
                               "sandbox.sh")

        def children(pid):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(x) for x in f.read().split()]

        # The first process of a namespace takes no signal from outside but
        # SIGKILL (and SIGSTOP) unless it has a handler.
        for command, sig, status in ((["sleep", "30"], signal.SIGKILL, 137), (["sh", "-c", "exit 3"], None, 3)):
            with self.subTest(command=command):
                proc = subprocess.Popen([sandbox, "--", *command])
                if sig is not None:
                    init = None
                    for _ in range(100):  # the sandbox's set-up, then its first process
                        found = [c for f in children(proc.pid) for c in children(f)]
                        if found and open(f"/proc/{found[0]}/cmdline").read().startswith(command[0]):
                            init = found[0]
                            break
                        time.sleep(0.05)
                    self.assertIsNotNone(init)
                    os.kill(init, sig)
                self.assertEqual(proc.wait(timeout=10), status)


class Boot(unittest.TestCase):
    """The program starts with a phone's signal dispositions: none ignored
    (bar what the starter ignores), also as the console's child."""
    def test_no_signal_ignored_at_start(self):
        import signal
        import subprocess
        here = os.path.dirname(os.path.realpath(__file__))
        sandbox = os.path.join(here, "..", "..", "tools", "sandbox", "sandbox.sh")
        boot = os.path.realpath(os.path.join(here, "..", "..", "tools", "phone", "boot.sh"))
        for console_lines in ("", "5"):
            with self.subTest(console_lines=console_lines):
                done = subprocess.run(
                    [sandbox, "--", "bash", "-c", 'mkdir -p /.phone && exec "$0" /bin/grep ^SigIgn: /proc/self/status',
                     boot], env=dict(os.environ, PHONE_CONSOLE_LINES=console_lines),
                    capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                ignored = int(done.stdout.split()[1], 16)
                for sig in (signal.SIGINT, signal.SIGQUIT):
                    self.assertFalse(ignored & (1 << (sig - 1)), f"{sig.name} ignored: {done.stdout}")


class FrameChoice(unittest.TestCase):
    def test_chosen(self):
        cases = [("all", 3, [1, 2, 3]), ("last", 5, [5]), ("last", 0, []), ("none", 4, []),
                 ("every:3", 7, [1, 4, 7]), ("every:3", 8, [1, 4, 7, 8]), ("9,2,5", 6, [2, 5])]
        for text, count, want in cases:
            with self.subTest(text=text, count=count):
                self.assertEqual(frames.chosen(frames.parse_selection(text), count), want)


class PhoneCommand(unittest.TestCase):
    """tools/phone/phone as a module."""
    @classmethod
    def setUpClass(cls):
        import importlib.machinery
        import importlib.util
        loader = importlib.machinery.SourceFileLoader("phone_command", PHONE)
        cls.phone = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(cls.phone)


class FaultSetting(PhoneCommand):
    """--fault as the framebuffer library will read it: a bad one is a
    usage error here, before a run that would quietly have no fault."""

    def test_settings(self):
        cases = [("alias", "alias:8"), ("weak-bit", "weak-bit:0x1234:3"), ("alias:0x10", "alias:0x10"),
                 ("weak-bit:0:31", "weak-bit:0:31"), ("weak-bit:4660:0", "weak-bit:4660:0"),
                 ("fade", "fade:0x1234:3:400"), ("fade:0x10:31:1", "fade:0x10:31:1")]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.phone.fault_setting(text), want)

    def test_errors(self):
        import contextlib
        import io
        for bad in ("alias:0", "alias:010", "alias:-1", "alias:8:1", "weak-bit:0x10", "weak-bit:1:32",
                    "weak-bit:1:0x3", "weak-bit:1:010", "weakbit", "", "fade:1:2", "fade:1:2:0", "fade:1:32:5",
                    "weak-bit:1:2:3", "fade:1:2:05"):
            with self.subTest(bad=bad), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit) as e:
                    self.phone.fault_setting(bad)
                self.assertEqual(e.exception.code, 2)
                self.assertIn("--fault wants", err.getvalue())


class Options(PhoneCommand):
    """Options the program or the sandbox cannot take are refused before
    anything is set up, with the usage status 2: a screen of no cell, one
    beyond 4K or of a depth the program does not draw, a time-out of no
    time."""
    def test_refused(self):
        import contextlib
        import io
        cases = [(["--screen", "0x0x32"], "--screen wants"), (["--screen", "99999x99999x32"], "--screen wants"),
                 (["--screen", "720x1280x24"], "16 or 32 bits per pixel"), (["--screen", "15x1280x32"], "16 to 4096"),
                 (["--screen", "720x23x16"], "24 to 4096"), (["--timeout", "-1"], "--timeout wants seconds above 0"),
                 (["--timeout", "0"], "--timeout wants"), (["--timeout", "nan"], "--timeout wants"),
                 (["--wait-timeout", "-5"], "--wait-timeout wants"), (["--free-mb", "-1"], "--free-mb wants"),
                 (["--ram-mb", "0"], "--ram-mb wants")]
        for args, said in cases:
            with self.subTest(args), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit) as e:
                    self.phone.config_from(self.phone.parse_args(args + ["1:1"]))
                self.assertEqual(e.exception.code, 2)
                self.assertIn(said, err.getvalue())
        for good in (["--screen", "16x24x16"], ["--screen", "4096x4096x32"], ["--timeout", "0.5"]):
            with self.subTest(good):
                self.phone.config_from(self.phone.parse_args(good + ["1:1"]))


class Summary(unittest.TestCase):
    """Whatever lies at the log's path, the summary is written: a FIFO
    there is named, never opened (its open would wait for ever)."""
    def test_fault_line(self):
        cases = [(None, "none"), ("alias:8", "alias:8 in the first slot (page 8 shows page 0)"),
                 ("weak-bit:0x1234:3", "weak-bit:0x1234:3 in the first slot (bit 3 of word 0x1234 flips every 0.1 ms)"),
                 ("fade:0x1234:3:3000", "fade:0x1234:3:3000 in the first slot (bit 3 of word 0x1234 clears once the "
                                        "word has held one value for 3000 ms)")]
        for setting, want in cases:
            with self.subTest(setting):
                self.assertEqual(summary.fault_text(setting), want)

    def test_log_that_is_no_regular_file(self):
        import json
        import signal
        import tempfile

        def timed_out(signum, frame):
            raise TimeoutError("the summary waited on the log")
        run = {"program": "ramcheck_mode", "args": ["1:1"], "cores": 8, "booted": True, "screen": "no framebuffer",
               "free_mb": 200, "fault": None, "seconds": 1.0, "keys": False}
        cases = [("FIFO", os.mkfifo, "is a FIFO, not read"),
                 ("symbolic link", lambda p: os.symlink("/etc/hostname", p), "is a symbolic link, not read")]
        for name, make, said in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                os.makedirs(os.path.join(out, "phone"))
                os.makedirs(os.path.join(out, "root", "cache"))
                with open(os.path.join(out, "phone", "initial.json"), "w") as f:
                    json.dump({"simulated": [], "files": {}}, f)
                log = os.path.join(out, "root", "cache", "ramcheck.log")
                make(log)
                old = signal.signal(signal.SIGALRM, timed_out)
                signal.alarm(10)
                try:
                    text = summary.write(out, run, 255, {"count": 0, "png": [], "note": "no framebuffer"})
                finally:
                    signal.alarm(0)
                    signal.signal(signal.SIGALRM, old)
                self.assertIn(f"  log:        {log} {said}\n", text)
                with open(os.path.join(out, "summary.json")) as f:
                    data = json.load(f)
                self.assertIsNone(data["log"])
                self.assertIsNone(data["report"])


class ScreenText(unittest.TestCase):
    def render(self, text, bpp, width):
        """Draws TEXT in row 0 as the program does: font pixels magnified
        2x3 (narrow screens), RGB565 or 0xFF-topped 32-bit words."""
        font = {v: k for k, v in screentext.glyphs().items()}
        _, xr, yr = screentext.geometry(width * bpp, bpp)
        line = width * bpp
        data = bytearray(line * 8 * yr)
        if bpp == 4:
            data[3::4] = b"\xff" * (len(data) // 4)
        for col, ch in enumerate(text):
            for r, bits in enumerate(font[ch]):
                for k in range(8):
                    if bits & (0x80 >> k):
                        for y in range(r * yr, (r + 1) * yr):
                            for x in range(col * 8 * xr + k * xr, col * 8 * xr + (k + 1) * xr):
                                o = y * line + x * bpp
                                data[o:o + bpp] = (b"\x84\xef\x00\xff" if bpp == 4 else b"\x70\x07")
        return bytes(data)

    def test_reads_back(self):
        text = "cycle: 2 of 2  errors:0"
        for bpp in (2, 4):
            with self.subTest(bpp=bpp):
                rows = screentext.decode(self.render(text, bpp, 400), 24, bpp, 400 * bpp)
                self.assertEqual(rows, [text])


if __name__ == "__main__":
    unittest.main()
