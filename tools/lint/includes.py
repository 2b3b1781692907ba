#!/usr/bin/env python3
"""Checks that the RAM tester's includes run one way.

  tools/lint/includes.py [--root DIR]

Every file of ramcheck_mode/ (DIR) lies in the folder of its subsystem, and
names what it includes by folder from the ramcheck_mode root
("engine/ramcheck.h"). A file may include its own folder, core/, and the
folders below its own in MAY_INCLUDE; anything else is an include against
the direction. Prints one line per problem and exits 1; exits 0 with a
summary line when every include runs one way.
"""
import argparse
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The folders below each folder, which its files may include besides their
# own folder and core/: program control over the loop, the loop over the
# engine and the display, both over the device layer, and the log sink at
# the bottom, depending on none of them.
MAY_INCLUDE = {
    "app": {"loop", "engine", "display", "device", "log"},
    "loop": {"engine", "display", "device", "log"},
    "engine": {"device", "log"},
    "display": {"device", "log"},
    "device": {"log"},
    "log": set(),
    "core": set(),
}
# The top of the tree holds the program's entry only.
TOP_GROUP = "app"
# Headers the build writes, and the folder whose files may include them.
GENERATED = {"ramcheck_build_id.h": "core"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')
SOURCE = (".h", ".cpp")


def group_of(rel):
    parts = rel.split("/")
    return TOP_GROUP if len(parts) == 1 else parts[0]


def check_file(root, rel, problems):
    """The number of quoted includes of one file; its problems appended."""
    group = group_of(rel)
    count = 0
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            count += 1
            name = m.group(1)
            where = f"{rel}:{number}"
            if name in GENERATED:
                if GENERATED[name] != group:
                    problems.append(f'{where}: "{name}" is written by the build for {GENERATED[name]}/ only')
                continue
            parts = name.split("/")
            if len(parts) != 2 or not os.path.isfile(os.path.join(root, name)):
                problems.append(f'{where}: "{name}": name a header by its folder from the ramcheck_mode root, '
                                f'as "{suggest(root, name)}"')
                continue
            target = parts[0]
            if target in (group, "core") or target in MAY_INCLUDE.get(group, set()):
                continue
            allowed = ", ".join(f"{g}/" for g in sorted(MAY_INCLUDE.get(group, set()) | {"core"}))
            problems.append(f"{where}: includes {name} against the direction: {group}/ may include only "
                            f"itself and {allowed}")
    return count


def suggest(root, name):
    base = os.path.basename(name)
    for d, _, files in os.walk(root):
        if base in files:
            return os.path.relpath(os.path.join(d, base), root)
    return "folder/" + base


def check(root):
    problems, files, includes = [], 0, 0
    for d, dirs, names in os.walk(root):
        dirs.sort()
        rel_dir = os.path.relpath(d, root)
        depth = 0 if rel_dir == "." else rel_dir.count("/") + 1
        for name in sorted(names):
            if not name.endswith(SOURCE):
                continue
            rel = name if depth == 0 else f"{rel_dir}/{name}"
            if depth > 1:
                problems.append(f"{rel}: one folder per subsystem, no folders inside them")
                continue
            if group_of(rel) not in MAY_INCLUDE:
                problems.append(f"{rel}: the folder {group_of(rel)}/ has no place in the include rules "
                                f"(MAY_INCLUDE in tools/lint/includes.py)")
                continue
            files += 1
            includes += check_file(root, rel, problems)
    return problems, files, includes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(TOP, "ramcheck_mode"), help="the RAM tester's sources")
    args = parser.parse_args()
    problems, files, includes = check(os.path.abspath(args.root))
    for p in problems:
        print(f"includes: {p}")
    if problems:
        print(f"includes: {len(problems)} problem(s); the rules are in the README's layout section")
        return 1
    print(f"includes: {files} files, {includes} includes, every one by folder and one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
