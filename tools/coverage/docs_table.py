#!/usr/bin/env python3
"""The coverage table of docs/engine.md, made by the coverage tool: builds
it (the host preset), runs it with its defaults (every class, 500 trials,
the halves list on 50, master seed 0x5eed: 8 to 15 minutes on 8 threads)
and puts its output between the docs' two marker lines, with a stamp: the
digests of that table and of the small table (tests/coverage/small_table.md)
it was made beside. With --check, changes nothing and fails when the docs
differ from the output. With --stamp-check, runs nothing and fails when the
docs' table is not the one its stamp names, or the small table has changed
since: a change to the model, the loops or the tool moves the small table
(CTest's coverage_small_table), and then this, until the docs' table is
made again. CTest runs the stamp check (coverage_docs_stamp); the full
check is for whoever changes the model, the loops or the tool.

  tools/coverage/docs_table.py [--check | --stamp-check] [--threads N]
"""
import argparse
import difflib
import hashlib
import os
import subprocess
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
DOCS = os.path.join(PROJECT, "docs", "engine.md")
TOOL = os.path.join(PROJECT, "build", "host", "tools", "coverage", "fault_coverage")
BEGIN = "<!-- The coverage table, as tools/coverage/docs_table.py makes it: edit the tool, not the table. -->\n"
END = "<!-- End of the coverage table. -->\n"
SMALL = os.path.join(PROJECT, "tests", "coverage", "small_table.md")
STAMP = "<!-- Stamp: the table sha256 {}, the small table sha256 {}. -->\n"


def split(text):
    """The docs before the table, the table, and after it."""
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        sys.exit(f"docs_table: {DOCS} wants one pair of marker lines:\n  {BEGIN}  {END}")
    head, rest = text.split(BEGIN)
    table, tail = rest.split(END)
    stamp, _, body = table.partition("\n")
    if not stamp.startswith("<!-- Stamp: "):
        return head, None, table, tail
    return head, stamp + "\n", body, tail


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def stamp_of(table, small=SMALL):
    with open(small) as f:
        return STAMP.format(digest(table), digest(f.read()))


def stamp_check(docs=DOCS, small=SMALL):
    with open(docs) as f:
        _, stamp, kept, _ = split(f.read())
    name = os.path.relpath(docs, PROJECT)
    if stamp == stamp_of(kept, small):
        print(f"docs_table: {name} has the table its stamp names, beside today's small table")
        return 0
    print(f"docs_table: {name}'s coverage table is not the one its stamp names, or the small table "
          "(tests/coverage/small_table.md) changed since it was made: make it again with "
          "tools/coverage/docs_table.py")
    return 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--check", action="store_true", help="fail when the docs' table is not the tool's")
    p.add_argument("--stamp-check", action="store_true", help="fail when the table is not the one its stamp names")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--docs", default=DOCS, help=argparse.SUPPRESS)  # the stamp check's own test
    p.add_argument("--small", default=SMALL, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.stamp_check:
        return stamp_check(a.docs, a.small)
    if not os.path.isdir(os.path.join(PROJECT, "build", "host")):
        subprocess.run(["cmake", "--preset", "host"], cwd=PROJECT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "host", "--target", "fault_coverage"], cwd=PROJECT, check=True,
                   stdout=subprocess.DEVNULL)
    table = subprocess.run([TOOL, "--threads", str(a.threads)], check=True, capture_output=True, text=True).stdout
    with open(DOCS) as f:
        docs = f.read()
    head, stamp, kept, tail = split(docs)
    if a.check:
        if kept == table and stamp == stamp_of(table):
            print("docs_table: docs/engine.md has the tool's table")
            return 0
        sys.stdout.writelines(difflib.unified_diff(kept.splitlines(True), table.splitlines(True), "docs/engine.md",
                                                   "fault_coverage"))
        print("docs_table: docs/engine.md differs from the tool's table: tools/coverage/docs_table.py")
        return 1
    with open(DOCS, "w") as f:
        f.write(head + BEGIN + stamp_of(table) + table + END + tail)
    print("docs_table: docs/engine.md written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
