#!/usr/bin/python3
"""The README's manual steps for one phone, exactly as written, with `-s
SERIAL` after each `adb`, on a booted emulated phone reached over adb
(tools/emu/emu --idle --booted, with 256 MB of RAM so that the steps' own
`ramcheck_mode 20` fills a small pool): the push, the chmod, stop, the run,
start and the log on the console ("On a phone"), the factory script's
verdict from the exit status, then the pull and the run report on the
pulled log ("The run report"). The steps are read from README.md, so a
step changed there is the step tested here. They run in a folder of the
test's own, where build/armhf/... is the armhf build and tools/ the
tree's.

  tests/station/adb_readme_test.py --armhf PROGRAM --out DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

import adb_phones
from adb_phones import PROJECT

ARGS = None


def readme_blocks(section):
    """The indented code blocks of README.md's SECTION that use adb, each a
    list of lines."""
    with open(os.path.join(PROJECT, "README.md")) as f:
        text = f.read()
    body = re.search(rf"^## {re.escape(section)}\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    blocks = re.findall(r"(?:^    .*\n)+", body, re.M)
    return [[line[4:] for line in b.splitlines()] for b in blocks if "adb " in b]


def with_serial(line, serial):
    return re.sub(r"\badb ", f"adb -s {serial} ", line)


class ReadmeSteps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.realpath(ARGS.out)
        shutil.rmtree(out, ignore_errors=True)
        cls.work = os.path.join(out, "work")
        os.makedirs(os.path.join(cls.work, "build", "armhf", "ramcheck_mode"))
        os.symlink(os.path.realpath(ARGS.armhf), os.path.join(cls.work, "build", "armhf", "ramcheck_mode",
                                                              "ramcheck_mode"))
        os.symlink(os.path.join(PROJECT, "tools"), os.path.join(cls.work, "tools"))
        cls.on_phone = readme_blocks("On a phone")
        cls.report = readme_blocks("The run report: did this phone pass?")
        cls.adb = adb_phones.adbtest.Adb()
        cls.phone = adb_phones.Phone("README-PHONE", os.path.join(out, "phones"), "--booted", "--ram", "256",
                                     timeout=560)
        cls.ran = []
        try:
            line = adb_phones.wait_listed(cls.adb, [cls.phone])[cls.phone.name]
            if not line or line.split()[1] != "device":
                raise RuntimeError(f"the phone is not listed: {line}")
            serial, = adb_phones.guests_only(cls.adb, [cls.phone])
            steps, script = cls.on_phone[0], cls.on_phone[1]
            for step in steps + ["\n".join(script)] + cls.report[0]:
                cls.ran.append((step, cls.bash(with_serial(step, serial))))
        finally:
            cls.phone.stop()
            cls.adb.close()
        for step, done in cls.ran:
            print(f"$ {step}\n-> {done.returncode}: {done.stdout[-300:]}{done.stderr[-300:]}", file=sys.stderr)

    @classmethod
    def bash(cls, script):
        return subprocess.run(["bash", "-c", script], cwd=cls.work, env=cls.adb.env, capture_output=True, text=True,
                              timeout=300)

    def step(self, text):
        """The result of the step that holds TEXT."""
        return next(done for step, done in self.ran if text in step)

    def test_the_steps_found(self):
        self.assertEqual(len(self.on_phone), 2, "the manual steps and the factory script")
        self.assertTrue(self.on_phone[0][0].startswith("adb push build/armhf/ramcheck_mode/ramcheck_mode "))
        self.assertIn("tools/report/ramcheck-report phone1.log", self.report[0])

    def test_on_a_phone(self):
        for step in self.on_phone[0]:
            if "/data/local/tmp/ramcheck.log" not in step:
                self.assertEqual(self.step(step).returncode, 0, f"{step}: {self.step(step).stderr}")
        log = self.step("cat /cache/ramcheck.log").stdout
        self.assertIn("Test PASSED: 20 of 20 cycles, errcnt=0", log)
        # The other place, for phones without /cache: this one has one.
        self.assertIn("No such file", self.step("cat /data/local/tmp/ramcheck.log").stdout +
                      self.step("cat /data/local/tmp/ramcheck.log").stderr)
        sets = self.phone.summary()["properties_set"]
        self.assertEqual([p for p in sets if "zygote" in p], ["ctl.stop zygote", "ctl.start zygote"])
        self.assertIn("Test PASSED: 20 of 20 cycles", self.phone.read("root", "data", "local", "tmp", "ramcheck.out"))

    def test_factory_script(self):
        done = self.step("case $status in")
        self.assertEqual((done.returncode, done.stdout), (0, "PASS\n"), done.stderr)

    def test_pulled_and_reported(self):
        for step, done in self.ran[-len(self.report[0]):]:
            self.assertEqual(done.returncode, 0, f"{step}: {done.stderr}")
        report = self.step("ramcheck-report phone1.log").stdout
        self.assertRegex(report, r"run 2 \(lines \d+-\d+\): PASS")  # the steps' run, then the factory script's
        with open(os.path.join(self.work, "phone1.log")) as f:
            self.assertEqual(f.read().count("Test PASSED: 20 of 20 cycles"), 2)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--armhf", default=os.path.join(PROJECT, "build", "armhf", "ramcheck_mode", "ramcheck_mode"))
    p.add_argument("--out", default=os.path.join(PROJECT, "out", "station-adb-readme"))
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
