#!/usr/bin/env python3
"""The build identifier that CMake bakes into the program, from throw-away
git trees: the commit, "-dirty" with changes, "unknown" without a tree of
its own, and a header left alone while the identifier stays the same.

  build_id_test.py CMAKE GIT
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, "cmake", "build-id.cmake")
CMAKE, GIT = sys.argv[1], sys.argv[2]


def git(repo, *args):
    return subprocess.run([GIT, "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.org", *args],
                          check=True, capture_output=True, text=True).stdout.strip()


class BuildId(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="build-id-")
        self.repo = os.path.join(self.tmp.name, "src")
        os.makedirs(os.path.join(self.repo, "sub"))
        with open(os.path.join(self.repo, "sub", "a.cpp"), "w") as f:
            f.write("int a;\n")
        git(self.repo, "init", "-q")
        git(self.repo, "add", ".")
        git(self.repo, "commit", "-q", "-m", "first")
        git(self.repo, "tag", "v1")  # a tag must not stand in for the commit
        self.header = os.path.join(self.tmp.name, "out", "ramcheck_build_id.h")

    def tearDown(self):
        self.tmp.cleanup()

    def build_id(self, source, git_executable=GIT):
        subprocess.run([CMAKE, f"-DSOURCE_DIR={source}", f"-DOUTPUT={self.header}",
                        f"-DGIT_EXECUTABLE={git_executable}", "-P", SCRIPT], check=True)
        with open(self.header) as f:
            m = re.fullmatch(r'// [^\n]*\n#define RAMCHECK_BUILD_ID "([^"]*)"\n', f.read())
        self.assertIsNotNone(m, "the header's form")
        return m.group(1)

    def test_commit_then_dirty(self):
        head = git(self.repo, "rev-parse", "HEAD")
        self.assertEqual(self.build_id(self.repo), head[:12])
        with open(os.path.join(self.repo, "sub", "a.cpp"), "a") as f:
            f.write("int b;\n")
        self.assertEqual(self.build_id(self.repo), head[:12] + "-dirty")

    def test_unknown_without_a_tree_of_its_own(self):
        plain = os.path.join(self.tmp.name, "plain")
        os.makedirs(plain)
        cases = [("no git tree", plain, GIT), ("inside another project's tree", os.path.join(self.repo, "sub"), GIT),
                 ("no git program", self.repo, "")]
        for what, source, git_executable in cases:
            with self.subTest(what):
                self.assertEqual(self.build_id(source, git_executable), "unknown")

    def test_header_kept_while_the_identifier_stays(self):
        self.build_id(self.repo)
        os.utime(self.header, (1000000000, 1000000000))
        self.build_id(self.repo)
        self.assertEqual(os.stat(self.header).st_mtime, 1000000000, "rewritten: its source would compile again")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
