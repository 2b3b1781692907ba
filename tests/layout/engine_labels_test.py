#!/usr/bin/env python3
"""The run report reads a word test's failure lines by the test's label:
its list of labels must be the engine's, as the registry prints it.

  engine_labels_test.py ENGINE_LABELS
"""
import os
import subprocess
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(PROJECT, "tools", "pylib"))  # the tools' packages
from ramlog.labels import WORD_LABELS  # noqa: E402  the list every tool reads word-test lines by

engine = subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True).stdout.split()
report = list(WORD_LABELS)
problems = [f"{label}: a word test of the engine's registry, missing from the report's list"
            for label in engine if label not in report]
problems += [f"{label}: in the report's list, but no word test of the engine's registry reports under it"
             for label in report if label not in engine]
problems += [f"{label}: twice in the report's list" for label in set(report) if report.count(label) > 1]
for p in problems:
    print(f"engine labels: {p}")
if problems:
    sys.exit(1)
print(f"engine labels: the report knows the engine's {len(engine)} word-test labels")
