#!/usr/bin/env python3
"""The coverage table of docs/engine.md, made by the coverage tool: builds
it (the host preset), runs it with its defaults (every class, 500 trials,
the halves list on 50, master seed 0x5eed: 8 to 15 minutes on 8 threads)
and puts its output between the docs' two marker lines; with --check,
changes nothing and fails when the docs differ from the output.

  tools/coverage/docs_table.py [--check] [--threads N]
"""
import argparse
import difflib
import os
import subprocess
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
DOCS = os.path.join(PROJECT, "docs", "engine.md")
TOOL = os.path.join(PROJECT, "build", "host", "tools", "coverage", "fault_coverage")
BEGIN = "<!-- The coverage table, as tools/coverage/docs_table.py makes it: edit the tool, not the table. -->\n"
END = "<!-- End of the coverage table. -->\n"


def split(text):
    """The docs before the table, the table, and after it."""
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        sys.exit(f"docs_table: {DOCS} wants one pair of marker lines:\n  {BEGIN}  {END}")
    head, rest = text.split(BEGIN)
    table, tail = rest.split(END)
    return head, table, tail


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--check", action="store_true", help="fail when the docs' table is not the tool's")
    p.add_argument("--threads", type=int, default=8)
    a = p.parse_args()
    if not os.path.isdir(os.path.join(PROJECT, "build", "host")):
        subprocess.run(["cmake", "--preset", "host"], cwd=PROJECT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "host", "--target", "fault_coverage"], cwd=PROJECT, check=True,
                   stdout=subprocess.DEVNULL)
    table = subprocess.run([TOOL, "--threads", str(a.threads)], check=True, capture_output=True, text=True).stdout
    with open(DOCS) as f:
        docs = f.read()
    head, kept, tail = split(docs)
    if a.check:
        if kept == table:
            print("docs_table: docs/engine.md has the tool's table")
            return 0
        sys.stdout.writelines(difflib.unified_diff(kept.splitlines(True), table.splitlines(True), "docs/engine.md",
                                                   "fault_coverage"))
        print("docs_table: docs/engine.md differs from the tool's table: tools/coverage/docs_table.py")
        return 1
    with open(DOCS, "w") as f:
        f.write(head + BEGIN + table + END + tail)
    print("docs_table: docs/engine.md written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
