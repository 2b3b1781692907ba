#!/usr/bin/env python3
"""Checks that Android.bp builds each program as CMake builds it.

  tools/check-android-bp.py [--source DIR] [--cmake CMAKE] [--bpfmt BPFMT]

1. Android.bp is formatted as bpfmt writes it (`bpfmt -d` shows nothing).
2. Every program CMake builds (an executable of a configuration without
   tests, benchmarks and tools) has a cc_binary of the same name and no
   cc_binary lacks a CMake program; each pair compiles the same source
   files with the same flags: warnings and other options, definitions,
   include directories and the language standard, and links with the same
   options. CMake's own lists come from a fresh configuration read through
   CMake's file API, so there is no third list to keep.
3. Each init_rc file exists, and each of its services starts its program
   from the path where the platform installs it, with an argument the
   program takes.

Prints one line per difference, naming the file or flag and the side that
lacks it, and exits 1; exits 0 with a summary line when both agree.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from android_bp import BlueprintError, cc_binaries  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BP_FILE = "Android.bp"


# Properties that would change a program's sources or flags in ways this
# check does not follow: an Android.bp that uses them must not pass.
UNCHECKED_PROPERTIES = {
    "arch", "target", "multilib", "product_variables", "exclude_srcs",
    "conlyflags", "asflags", "c_std", "include_dirs", "header_libs",
    "static_libs", "whole_static_libs", "shared_libs", "generated_sources",
    "generated_headers", "sanitize", "stl", "rtti",
}

INSTALL_DIR = "/system/bin"
# The arguments each program takes from an init service (none: any).
ARGUMENTS = {"ramcheck_mode": re.compile(r"(?:thorough:)?(?:\d+|time:\d+(?:\.\d{1,3})?)(?::\d+)?")}


def check_format(top, bpfmt, problems):
    if shutil.which(bpfmt) is None:
        problems.append(f"{bpfmt} not found: it comes with Debian's blueprint-tools "
                        "(tools/install-deps.sh installs it)")
        return
    run = subprocess.run([bpfmt, "-d", BP_FILE], cwd=top, capture_output=True, text=True)
    if run.returncode != 0:
        problems.append(f"{BP_FILE}: bpfmt cannot read it: {run.stderr.strip()}")
    elif run.stdout.strip():
        problems.append(f"{BP_FILE}: not formatted as bpfmt writes it (bpfmt -w {BP_FILE} rewrites it):\n{run.stdout}")


def cmake_programs(top, cmake):
    """{program: {"srcs": set, "flags": {flag: set of sources}, "ldflags": list}} of a fresh configuration."""
    with tempfile.TemporaryDirectory(prefix="check-android-bp-") as build:
        query = os.path.join(build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        run = subprocess.run(
            [cmake, "-S", top, "-B", build, "-DRAMCHECK_TESTS=OFF", "-DRAMCHECK_BENCH=OFF",
             "-DRAMCHECK_TOOLS=OFF", "-DCMAKE_BUILD_TYPE=", "-DCMAKE_CXX_FLAGS=", "-DCMAKE_C_FLAGS=",
             "-DCMAKE_EXE_LINKER_FLAGS="],
            capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"check-android-bp: cmake could not configure the programs:\n{run.stdout}{run.stderr}")
        reply = os.path.join(build, ".cmake", "api", "v1", "reply")
        index = max(f for f in os.listdir(reply) if f.startswith("index-"))
        with open(os.path.join(reply, index)) as f:
            codemodel = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
        with open(os.path.join(reply, codemodel)) as f:
            entries = json.load(f)["configurations"][0]["targets"]
        targets = {}
        for entry in entries:
            with open(os.path.join(reply, entry["jsonFile"])) as f:
                targets[entry["id"]] = json.load(f)
    return {t["name"]: program_of(top, t, targets) for t in targets.values() if t["type"] == "EXECUTABLE"}


def program_of(top, executable, targets):
    srcs, flags, seen = set(), {}, set()

    def add(target):
        if target["id"] in seen:
            return
        seen.add(target["id"])
        groups = target.get("compileGroups", [])
        for source in target["sources"]:
            if "compileGroupIndex" not in source or source.get("isGenerated"):
                continue
            srcs.add(source["path"])
            for flag in group_flags(top, groups[source["compileGroupIndex"]]):
                flags.setdefault(flag, set()).add(source["path"])
        for dep in target.get("dependencies", []):
            lib = targets[dep["id"]]
            if lib["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY"):
                add(lib)

    add(executable)
    link = executable.get("link", {}).get("commandFragments", [])
    ldflags = [f for frag in link if frag["role"] == "flags" for f in shlex.split(frag["fragment"])]
    return {"srcs": srcs, "flags": flags, "ldflags": ldflags}


def group_flags(top, group):
    flags = [f for frag in group.get("compileCommandFragments", []) for f in shlex.split(frag["fragment"])]
    flags += ["-D" + d["define"] for d in group.get("defines", [])]
    # Include directories outside the project are the build machine's own
    # headers (kernel headers borrowed from a cross toolchain, say); the
    # platform tree has its own, so only the project's directories count.
    includes = [os.path.relpath(i["path"], top) for i in group.get("includes", [])]
    flags += ["-I" + i for i in includes if not i.startswith("..")]
    return flags


def bp_flags(module):
    flags = list(module.get("cflags", [])) + list(module.get("cppflags", []))
    if "cpp_std" in module:
        flags.append("-std=" + module["cpp_std"])
    flags += ["-I" + os.path.normpath(d) for d in module.get("local_include_dirs", [])]
    return flags


def compare(name, module, program, problems):
    for prop in sorted(UNCHECKED_PROPERTIES & module.keys()):
        problems.append(f"{BP_FILE}: {name} sets '{prop}', which this check cannot compare with CMake's build")
    srcs = module.get("srcs", [])
    for src in sorted(s for s in srcs if "*" in s):
        problems.append(f"{BP_FILE}: {name}: the glob {src} in srcs: list the files, as CMake does")
    bp_srcs = {os.path.normpath(s) for s in srcs if "*" not in s}
    for src in sorted(program["srcs"] - bp_srcs):
        problems.append(f"{src}: missing from {BP_FILE}'s srcs of {name}; CMake builds {name} from it")
    for src in sorted(bp_srcs - program["srcs"]):
        problems.append(f"{src}: missing from CMake's sources of {name}; {BP_FILE}'s srcs list it")

    every = program["srcs"]
    bp_set = set(bp_flags(module))
    for flag, users in sorted(program["flags"].items()):
        if users != every:
            problems.append(f"{flag}: CMake compiles only {len(users)} of {name}'s {len(every)} sources with it "
                            f"({', '.join(sorted(users))}); one cc_binary compiles all its sources alike")
        elif flag not in bp_set:
            problems.append(f"{flag}: missing from {BP_FILE}'s {bp_name(flag)} of {name}; "
                            f"CMake compiles {name} with it")
    for flag in sorted(bp_set - program["flags"].keys()):
        problems.append(f"{flag}: missing from CMake's compile flags of {name}; {BP_FILE}'s {bp_name(flag)} have it")

    bp_ld = set(module.get("ldflags", []))
    for flag in sorted(set(program["ldflags"]) - bp_ld):
        problems.append(f"{flag}: missing from {BP_FILE}'s ldflags of {name}; CMake links {name} with it")
    for flag in sorted(bp_ld - set(program["ldflags"])):
        problems.append(f"{flag}: missing from CMake's link flags of {name}; {BP_FILE}'s ldflags have it")


def bp_name(flag):
    if flag.startswith("-std="):
        return "cpp_std"
    if flag.startswith("-I"):
        return "local_include_dirs"
    return "cflags (or cppflags)"


def check_init_rc(top, name, module, problems):
    for rc in module.get("init_rc", []):
        path = os.path.join(top, rc)
        if not os.path.isfile(path):
            problems.append(f"{rc}: init_rc of {name} in {BP_FILE}, but there is no such file")
            continue
        with open(path) as f:
            services = [line.split() for line in f if line.startswith("service ")]
        binary = f"{INSTALL_DIR}/{module.get('stem', name)}"
        if not any(len(s) > 2 and s[2] == binary for s in services):
            problems.append(f"{rc}: no service starts {binary}, where the platform installs {name}")
            continue
        takes = ARGUMENTS.get(name)
        for s in services:
            if len(s) > 2 and s[2] != binary:
                problems.append(f"{rc}: service {s[1]} starts {s[2]}, not {binary}, where the platform installs {name}")
            elif takes and len(s) > 3 and not takes.fullmatch(s[3]):
                problems.append(f"{rc}: service {s[1]} passes {s[3]}, which {name} refuses")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=TOP, help="the project's top directory")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--bpfmt", default="bpfmt")
    args = parser.parse_args()
    top = os.path.abspath(args.source)

    problems = []
    check_format(top, args.bpfmt, problems)
    try:
        with open(os.path.join(top, BP_FILE)) as f:
            modules = cc_binaries(f.read())
    except (OSError, BlueprintError) as e:
        sys.exit(f"check-android-bp: {BP_FILE}: {e}")
    programs = cmake_programs(top, args.cmake)

    for name in sorted(programs.keys() - modules.keys()):
        problems.append(f"{name}: missing from {BP_FILE}: CMake builds this program, no cc_binary has its name")
    for name in sorted(modules.keys() - programs.keys()):
        problems.append(f"{name}: missing from CMake: a cc_binary of {BP_FILE}, but CMake builds no such program")
    for name in sorted(modules.keys() & programs.keys()):
        compare(name, modules[name], programs[name], problems)
        check_init_rc(top, name, modules[name], problems)

    for p in problems:
        print(f"check-android-bp: {p}")
    if problems:
        print(f"check-android-bp: {len(problems)} difference(s) between {BP_FILE} and the CMake build")
        return 1
    counts = ", ".join(f"{n} ({len(programs[n]['srcs'])} sources)" for n in sorted(programs))
    print(f"check-android-bp: {BP_FILE} is formatted and builds {counts} as CMake does")
    return 0


if __name__ == "__main__":
    sys.exit(main())
