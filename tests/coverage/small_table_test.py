#!/usr/bin/env python3
"""The coverage tool's small table: every fault class, a few trials of a
fixed seed on a 256 KiB share, against the copy checked in beside this
file. Partial cells count as much as whole ones: a change to the model, the
shipped loops or the tool that moves any cell shows here, and the copy is
then made again on purpose:

  small_table_test.py FAULT_COVERAGE             compare
  small_table_test.py FAULT_COVERAGE --update    write the copy anew
"""
import difflib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
COPY = os.path.join(HERE, "small_table.md")
ARGS = ["--trials", "4", "--halves-trials", "1", "--threads", "2", "--share-kib", "256"]


def main():
    tool = sys.argv[1]
    table = subprocess.run([tool, *ARGS], capture_output=True, text=True, check=True).stdout
    if "--update" in sys.argv[2:]:
        with open(COPY, "w") as f:
            f.write(table)
        print(f"small table: {COPY} written")
        return 0
    with open(COPY) as f:
        kept = f.read()
    if table == kept:
        print(f"small table: the tool's {table.count(chr(10))} lines are the copy's")
        return 0
    sys.stdout.writelines(difflib.unified_diff(kept.splitlines(True), table.splitlines(True), "checked-in copy",
                                               "the tool now"))
    print(f"small table: differs from {COPY}; if the change is meant: {sys.argv[0]} {tool} --update")
    return 1


if __name__ == "__main__":
    sys.exit(main())
