"""What the run did, from the output folder: how it ended, the property
requests in order, the files the program wrote with their final values, the
frames and the log. Written as summary.txt and summary.json beside them."""
import json
import os
import shlex
import stat

import ramreport
from ramlog.places import LOG_PLACES
from ramlog.signals import exit_meaning

from . import tree

SIGHUP = 1

# What each --fault setting of tools/fakefb does to the first slot.
FAULT_KINDS = {"alias": "page {0} shows page 0", "weak-bit": "bit {1} of word {0} flips every 0.1 ms",
               "fade": "bit {1} of word {0} clears once the word has held one value for {2} ms"}


def fault_text(setting):
    """The fault in effect, in words: 'weak-bit:0x1234:3 (bit 3 of word
    0x1234 flips every 0.1 ms)', or 'none'."""
    if not setting:
        return "none"
    kind, *numbers = setting.split(":")
    words = FAULT_KINDS.get(kind)
    return f"{setting} in the first slot ({words.format(*numbers)})" if words else setting


# What the virtual phone needs of the machine (tools/sandbox/sandbox.sh).
NEEDS = ("the virtual phone needs private user, mount and PID namespaces (mount and PID as root) and a chroot: "
         "run it where unshare(1) may make them, not inside a chroot or a container without that privilege")


def ending(status, notes="", refused=None):
    """status: the sandbox's exit status, or None after a time-out; notes:
    as exit_meaning's; refused: what the machine refused, when the phone
    could not be set up and the program never started."""
    if refused is not None:
        return {"kind": "setup_failed", "status": status,
                "text": f"set-up failed, the program never started: {refused}; {NEEDS}"}
    if status is None:
        return {"kind": "timeout", "text": "killed: the run did not end within the time-out"}
    if status == 128 + SIGHUP:
        return {"kind": "restart", "text": "restart requested (the first process ended by SIGHUP)"}
    if 128 < status <= 128 + 64:  # the shell's 128+N for signal N
        return {"kind": "signal", "signal": status - 128, "text": f"ended by signal {status - 128}"}
    meaning = exit_meaning(status, notes)
    return {"kind": "exit", "status": status,
            "text": f"exit status {status}" + (f" ({meaning})" if meaning else "")}


def property_requests(out):
    sets, gets = [], []
    try:
        with open(os.path.join(out, "root/data/fake-android/requests")) as f:
            for line in f:
                verb, _, rest = line.rstrip("\n").partition(" ")
                if verb == "set":
                    key, _, value = rest.partition(" ")
                    sets.append([key, value])
                elif verb == "get":
                    gets.append(rest)
    except OSError:
        pass
    return sets, gets


def written_files(out, manifest):
    """Files under root/ (but /data, the program's log folder and the
    simulator's own) with a time stamp newer than the build's, by path (the
    stamps are too coarse to order writes made in the same few ms)."""
    root = os.path.join(out, "root")
    skip = set(manifest["simulated"])
    found = []
    for dirpath, _, names in os.walk(root):
        rel_dir = "/" + os.path.relpath(dirpath, root)
        if rel_dir.startswith(("/data", "/cache")):
            continue
        for n in names:
            p = os.path.join(dirpath, n)
            path = os.path.normpath(os.path.join(rel_dir, n))
            if path in skip or n.endswith(".new") or os.path.islink(p):
                continue
            st = os.lstat(p)
            if st.st_mtime_ns == tree.BUILD_STAMP * 10**9:
                continue
            with open(p, "rb") as f:
                value = f.read(4096).decode("utf-8", "replace")
            found.append((path, value, manifest["files"].get(path)))
    found.sort()
    return [{"path": p, "value": v, "initial": i} for p, v, i in found]


def key_script_outcome(out):
    """The device process's last word on the key script, if there was one."""
    outcome = None
    try:
        with open(os.path.join(out, "phone/devices.log")) as f:
            for line in f:
                text = line.split(None, 1)[1].strip() if " " in line.strip() else ""
                if text.startswith("key script"):
                    outcome = text
    except OSError:
        pass
    return outcome


KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a directory"),
         (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def find_log(out):
    """The log the program kept, /cache first as the program chooses, the
    fallback where it has none: (path, None), or (None, why) when something
    other than a regular file lies there, which is never opened (a FIFO's
    open would wait for a writer for ever), or (None, None)."""
    for place in LOG_PLACES:
        path = os.path.join(out, "root", place.lstrip("/"))
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            continue
        if stat.S_ISREG(mode):
            return path, None
        kind = next((name for test, name in KINDS if test(mode)), "not a regular file")
        return None, f"{path} is {kind}, not read"
    return None, None


def run_report(log):
    """The run report's verdict and analysis of the log's last run
    (tools/report), or None without a log."""
    if not log:
        return None
    facts = ramreport.read([log])["logs"][0]
    if not facts["runs"]:
        return {"verdict": None, "reason": facts["note"], "analysis": None}
    run = facts["runs"][-1]
    return {"verdict": run["verdict"], "reason": run["reason"],
            "analysis": run["failures"]["analysis"] if run["failures"] else None}


def show(value):
    if value is None:
        return "(new file)"
    text = value[:-1] if value.endswith("\n") and "\n" not in value[:-1] else value
    return text if text.isprintable() and text else repr(value)


def write(out, run, status, frames, refused=None):
    with open(os.path.join(out, "phone/initial.json")) as f:
        manifest = json.load(f)
    sets, gets = property_requests(out)
    files = written_files(out, manifest)
    log, not_read = find_log(out)
    # The handler's note: on the console, or, when its reader has gone, at
    # the log's end.
    notes = ""
    for path, tail in ((os.path.join(out, "console.txt"), None), (log, 4096)):
        try:
            with open(path, "rb") as f:
                if tail:
                    f.seek(max(0, os.path.getsize(path) - tail))
                notes += f.read().decode("utf-8", "replace")
        except (OSError, TypeError):
            pass
    end = ending(status, notes, refused)
    data = {"run": run, "ending": end, "properties_set": sets, "properties_read": gets,
            "files_written": files, "frames": frames,
            "log": log, "log_not_read": not_read,
            "console": os.path.join(out, "console.txt"), "keys": key_script_outcome(out),
            "report": run_report(log)}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(data, f, indent=1)

    lines = [f"virtual phone: {run['program']} {' '.join(shlex.quote(a) for a in run['args'])}".rstrip(),
             f"  phone:      {run['cores']} cores, {'booted' if run['booted'] else 'not booted'}, "
             f"{run['screen']}, {run['free_mb']} MB free"
             + (", restart refused" if run.get("refuse_restart") else ""),
             f"  fault:      {fault_text(run.get('fault'))}",
             "  namespaces: " + ("user + mount + PID: frame numbers hidden, physical addresses print as 0x(nil)"
                                 if run.get("user_namespace", True) else
                                 "mount + PID, no user namespace (run as root): real physical addresses"),
             f"  ended:      {end['text']}",
             "  properties set, in order:"]
    lines += [f"    {k} {v}" for k, v in sets] or ["    (none)"]
    lines.append("  files written (final value, was):")
    lines += [f"    {f['path']} = {show(f['value'])}   (was {show(f['initial'])})" for f in files] or ["    (none)"]
    saved = frames.get("png", [])
    lines.append(f"  frames:     {frames.get('count', 0)} presented, {len(saved)} saved as PNG"
                 + (f" in {os.path.dirname(saved[0])}" if saved else ""))
    if saved:
        lines.append(f"    last:     {saved[-1]}")
    if frames.get("last_text"):
        lines.append(f"    its text: {frames['last_text']}")
    if frames.get("note"):
        lines.append(f"    {frames['note']}")
    start = run.get("log_start")
    if not_read:
        lines.append(f"  log:        {not_read}")
    elif data["log"]:
        lines.append(f"  log:        {log}" + (f" (appended to {start['bytes']} bytes from {start['from']})"
                                               if start else ""))
    else:
        lines.append("  log:        (none written)")
    lines.append(f"  console:    {data['console']}")
    if run.get("keys") and data["keys"]:
        lines.append(f"  keys:       {data['keys']}")
    if data["report"]:
        r = data["report"]
        lines.append(f"  verdict:    {r['verdict']}: {r['reason']}" if r["verdict"] else f"  verdict:    {r['reason']}")
        if r["analysis"]:
            lines.append(f"  analysis:   {r['analysis']}")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(text)
    return text
