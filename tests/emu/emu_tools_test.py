#!/usr/bin/env python3
"""The emulated phone's own logic, without a boot: the fault check over
recorded failure lines, the slot announcement it takes the address from,
the key script as the guest's player reads it, and the summary: its end,
a log path that holds no regular file, the runs before the run."""
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages

from emulib import guest, inject, report  # noqa: E402

loader = importlib.machinery.SourceFileLoader("emu_tool", os.path.join(PROJECT, "tools", "emu", "emu"))
spec = importlib.util.spec_from_loader("emu_tool", loader)
emu_tool = importlib.util.module_from_spec(spec)
loader.exec_module(emu_tool)

TARGET = {"phys": 0x101f87190, "virt": 0xffffa6160190}
GOOD = ("-ddr_specific_value_test-\tfill failure at addr 0x0x101f87190 (virt 0x0xffffa6160190) "
        "is 0x55555545 (intended 0x55555555)\n")


class FaultCheck(unittest.TestCase):
    def test_lines(self):
        summary = ("-ddr_random_value_test-\t7 more failures in this pass, last at addr 0x0x101f87190 "
                   "(virt 0x0xffffa6160190)\n")
        checksum = "-ddrTableTest-initCRC-\tchecksum fails.  newCRC is 0x00000001 (intended 0x00000002)\n"
        cases = [
            ("one exact line", GOOD, GOOD, []),
            ("the bounded summary line and a checksum line", GOOD + summary + checksum, GOOD + summary + checksum, []),
            ("space-padded values",
             GOOD.replace("is 0x55555545 (intended 0x55555555)", "is 0x  1000ef (intended 0x  1000ff)"), None, []),
            ("another physical address", GOOD.replace("0x0x101f87190", "0x0x1f87190"), None, ["not the injected word"]),
            ("the page map unreadable", GOOD.replace("0x0x101f87190", "0x(nil)"), None, ["not the injected word"]),
            ("another virtual address", GOOD.replace("0x0xffffa6160190", "0x0xffffa6160194"), None,
             ["not the injected word"]),
            ("another bit", GOOD.replace("0x55555545", "0x55555554"), None, ["not the stuck bit"]),
            ("a line cut short", GOOD[:60] + "\n", None, ["not a failure line the report reads"]),
            ("no failure at all", "Pass mem test\n", "Pass mem test\n", ["no failure line"]),
            ("the log lacks a line", GOOD + GOOD, GOOD, ["the log's failure lines differ"]),
        ]
        for name, console, log, want in cases:
            with self.subTest(name):
                _, problems = inject.check(console, console if log is None else log, TARGET)
                self.assertEqual(len(problems), len(want), problems)
                for p, w in zip(problems, want):
                    self.assertTrue(p.startswith(w), p)

    def test_slot_announcement(self):
        line = ("Slot 0x01 Allocated=0x0x101f7b010 (virt 0x0xffffa6154010),Roundup to=0x0x101f87000 "
                "(virt 0x0xffffa6160000), Running 1 loops")
        m = inject.SLOT.search(line)
        self.assertEqual((m.group(1), int(m.group(4), 16), int(m.group(5), 16)), ("01", 0x101f87000, 0xffffa6160000))
        self.assertIsNone(inject.SLOT.search(line.replace("Roundup to=0x0x101f87000", "Roundup to=0x(nil)")))


class KeyScript(unittest.TestCase):
    def test_guest_lines(self):
        self.assertEqual(emu_tool.guest_script("wait-for THE MENU; vol-down; qemu-power; hold power 2s; wait 500ms;"
                                               " signal TERM"),
                         ["wait-for THE MENU", "press 114 80", "host powerdown", "press 116 2000", "wait 500",
                          "signal 15"])
        self.assertEqual(emu_tool.guest_script("fifo-log", emu_tool.log_path(no_cache=True)),
                         ["fifo /data/local/tmp/ramcheck.log"])


class Summary(unittest.TestCase):
    RUN = {"program": "ramcheck_mode", "args": ["6:1"], "kernel": "linux-image", "page_kib": 4, "smp": 2,
           "ram_mb": 1024, "cpu": "cortex-a53", "booted": True, "seconds": 9.0, "screen": "720x1280 framebuffer"}

    def out_with(self, log):
        out = tempfile.mkdtemp(prefix="emu-summary-")
        self.addCleanup(shutil.rmtree, out)
        for d in ("share/guest", "share/root/cache"):
            os.makedirs(os.path.join(out, d))
        with open(os.path.join(out, "share", "guest", "exit-status"), "w") as f:
            f.write("0 12.5\n")
        with open(os.path.join(out, "share", "guest", "memory-low.txt"), "w") as f:
            f.write("237568 87040\n")
        if log:
            shutil.copy(os.path.join(PROJECT, "tests", "report", "fixtures", log),
                        os.path.join(out, "share", "root", "cache", "ramcheck.log"))
        return out

    def test_ends_with_the_reports_verdict(self):
        out = self.out_with("weak_bit.log")
        body = report.summary(out, self.RUN, 0, [], [], {})
        lines = body.splitlines()
        self.assertTrue(lines[-2].startswith("  verdict:    FAIL: "), lines[-2:])
        self.assertTrue(lines[-1].startswith("  analysis:   one weak bit"), lines[-1])
        self.assertIn("  memory low: MemFree 232 MB, MemAvailable 85 MB", body)
        with open(os.path.join(out, "summary.json")) as f:
            self.assertEqual(json.load(f)["report"]["verdict"], "FAIL")

    def test_no_log_no_verdict(self):
        body = report.summary(self.out_with(None), self.RUN, 0, [], [], {})
        self.assertNotIn("verdict:", body)

    class Hung(Exception):  # not an OSError, which the summary's reads take in their stride
        pass

    def summary_in_time(self, out, run, texts=(), marks=None):
        def timed_out(signum, frame):
            raise self.Hung("the summary waited on the log")
        old = signal.signal(signal.SIGALRM, timed_out)
        signal.alarm(10)
        try:
            return report.summary(out, run, 0, [], list(texts), {}, marks)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)

    def test_fifo_at_the_log_path_is_named_not_opened(self):
        out = self.out_with(None)
        os.mkfifo(os.path.join(out, "share", "root", "cache", "ramcheck.log"))
        body = self.summary_in_time(out, self.RUN)
        self.assertIn("  log:        /cache/ramcheck.log is a FIFO, not read\n", body)
        with open(os.path.join(out, "summary.json")) as f:
            self.assertEqual((json.load(f)["log"]), None)

    def test_runs_before_the_run(self):
        """What each run before the run touched, from the guest's notes: one
        that left everything alone, one that wrote and drew."""
        out = self.out_with(None)
        notes = {1: {"exit-status": "2\n", "console.txt": "usage: ramcheck_mode [CYCLES[:SLOTS]] ...\n",
                     "files-before": "aa  sys/power/wake_lock\n", "files-after": "aa  sys/power/wake_lock\n",
                     "last-frame.log": "[ 4.4] exit: screen dumped; oom_adj 0\n"},
                 2: {"exit-status": "0\n", "requests": "get sys.boot_completed\nset ctl.stop thermal-engine\n",
                     "files-before": "aa  sys/power/wake_lock\n", "files-after": "bb  sys/power/wake_lock\n",
                     "logs": "/cache/ramcheck.log: regular file\n",
                     "last-frame.log": "[ 9.1] exit: screen dumped; oom_adj -17\n"}}
        for n, files in notes.items():
            d = os.path.join(out, "share", "guest", f"pre-run-{n}")
            os.makedirs(d)
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
        run = dict(self.RUN, pre_runs=[{"arg": "abc", "fifo_log": False}, {"arg": "1:1", "fifo_log": False}])
        blank, page = ["????", "  "], ["RAMCHECK Ver 4.1.0 5/20/2015"]
        self.summary_in_time(out, run, [blank, blank, page], {"pre-run 1": 2, "pre-run 2": 3})
        with open(os.path.join(out, "summary.json")) as f:
            first, second = json.load(f)["pre_runs"]
        self.assertEqual((first["exit_status"], first["requests"], first["files_changed"], first["logs"],
                          first["oom_adj_at_exit"], first["frames_with_text"]), (2, [], [], [], "0", 0))
        self.assertEqual((second["exit_status"], len(second["requests"]), second["files_changed"], second["logs"],
                          second["oom_adj_at_exit"], second["frames_with_text"]),
                         (0, 2, ["/sys/power/wake_lock"], ["/cache/ramcheck.log: regular file"], "-17", 1))


class FrameKeeper(unittest.TestCase):
    def test_refuses_outside_the_guest(self):
        """The frame keeper starts the program only inside the guest (its
        initramfs holds the mark): here, under qemu-user, it refuses."""
        self.assertFalse(os.path.exists(guest.GUEST_MARK))
        with tempfile.TemporaryDirectory() as d:
            keeper = guest.helper(d, "last_frame")
            done = subprocess.run(["qemu-aarch64", keeper, d, os.path.join(d, "keeper.log"), "/bin/true"],
                                  capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("not inside the emulated phone's guest: /bin/true not started", done.stderr)


if __name__ == "__main__":
    unittest.main()
