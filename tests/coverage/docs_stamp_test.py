#!/usr/bin/env python3
"""The docs' coverage table against its stamp (tools/coverage/docs_table.py
--stamp-check), and that check itself: a cell changed by hand, or a small
table made anew since the docs' table, fails it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(PROJECT, "tools", "coverage", "docs_table.py")
DOCS = os.path.join(PROJECT, "docs", "engine.md")
SMALL = os.path.join(HERE, "small_table.md")


def check(*args):
    return subprocess.run([sys.executable, TOOL, "--stamp-check", *args], capture_output=True, text=True)


class Stamp(unittest.TestCase):
    def test_the_docs_table_is_the_one_its_stamp_names(self):
        r = check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_change_on_either_side_fails(self):
        with tempfile.TemporaryDirectory() as d:
            docs, small = os.path.join(d, "engine.md"), os.path.join(d, "small_table.md")
            with open(DOCS) as f:
                text = f.read()
            at = text.index("| stuck-at 0 |")
            cases = [("a cell by hand", text[:at] + text[at:].replace("| 100 |", "| 99.8 |", 1), ""),
                     ("the small table made anew", text, "\n")]
            for what, docs_text, small_extra in cases:
                with self.subTest(what):
                    with open(docs, "w") as f:
                        f.write(docs_text)
                    shutil.copy(SMALL, small)
                    with open(small, "a") as f:
                        f.write(small_extra)
                    r = check("--docs", docs, "--small", small)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("make it again with tools/coverage/docs_table.py", r.stdout)


if __name__ == "__main__":
    unittest.main()
