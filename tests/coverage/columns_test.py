#!/usr/bin/python3
"""The coverage tool's table (tools/coverage/fault_coverage) read back: each
column counts the trials its own test found. A class that only the thorough
mode's March test finds (a read that quietly disturbs its cell) reads 0
under the pass and 100 under the thorough columns; a column with no trials
is left out."""
import subprocess
import sys
import unittest

TOOL = None  # the tool under test, from the command line


def table(*args):
    """{class: {column: cell}} of the tool's first Markdown table (the
    second holds the pass cycle after cycle)."""
    out = subprocess.run([TOOL, *args], stdout=subprocess.PIPE, text=True, check=True).stdout
    first = "| " + out.split("\n\n| ")[1].split("\n\n")[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in first.splitlines()
            if line.startswith("| ") and not line.startswith("|---")]
    head, body = rows[0], rows[1:]
    return {row[0]: dict(zip(head[1:], row[1:])) for row in body}


class Columns(unittest.TestCase):
    def test_each_column_counts_its_own_trials(self):
        got = table("--only", "read disturb, deceptive", "--trials", "3", "--halves-trials", "0", "--threads", "2",
                    "--share-kib", "256")
        row = got["read disturb, deceptive"]
        want = {"data bus": "0", "arithmetic": "0", "specific": "0", "random": "0", "pass": "0",
                "March C-": "0", "halves": None, "t. March": "100", "t. backgrounds": "0", "t. retention": "0",
                "thorough": "100"}
        self.assertEqual({k: row.get(k) for k in want}, want)
        self.assertIn("operations per word", got)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
