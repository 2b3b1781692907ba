"""After the run: screen dumps as PNG (and the text of the last one, read
back with the program's own font), how the run ended, and the summary,
which ends with the run report's verdict on the log (tools/report)."""
import json
import os
import re
import shutil
import stat
import struct
import zlib

from ramlog.places import LOG_PLACES
from ramlog.signals import exit_meaning
from vphone import screentext
from vphone.summary import KINDS, run_report


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM as QEMU's screendump writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit P6 picture")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


def write_png(path, w, h, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    stride = w * 3
    raw = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screen_text(w, h, rgb):
    """Text rows of a screen picture."""
    px = bytearray(w * h * 4)
    px[0::4], px[1::4], px[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
    return screentext.decode(bytes(px), h, 4, w * 4)


def frames_to_png(screens):
    """Turns the kept dumps into frame-NNNN.png with the text of each
    (frame-NNNN.txt); returns the PNG paths and the texts."""
    pngs, texts = [], []
    for i, ppm in enumerate(screens.kept, 1):
        w, h, rgb = read_ppm(ppm)
        png = os.path.join(screens.dir, f"frame-{i:04d}.png")
        write_png(png, w, h, rgb)
        os.remove(ppm)
        pngs.append(png)
        texts.append(screen_text(w, h, rgb))
        with open(png[:-4] + ".txt", "w") as f:
            f.write("\n".join(texts[-1]) + "\n")
    return pngs, texts


def shows_program_text(text):
    """Whether a frame's rows hold the program's text. After the program
    has released a mode-setting display, and while the machine restarts,
    QEMU shows its own note ("Display output is not active.") in another
    font, which reads as "?" only, as the kernel console's cursor does."""
    return any(row.replace("?", "").strip() for row in text)


def last_page(pngs, texts):
    """(PNG, text rows) of the last frame that shows the program's text."""
    for png, text in reversed(list(zip(pngs, texts))):
        if shows_program_text(text):
            return png, text
    return None, []


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


def status_text(code, notes):
    """"exit status 1 (the run failed)": the program's exit status and what
    it says; the shell's 128+N is a signal the program did not handle."""
    if 128 < code <= 128 + 64:
        return f"exit status {code} (ended by signal {code - 128})"
    meaning = exit_meaning(code, notes)
    return f"exit status {code}" + (f" ({meaning})" if meaning else "")


def boots(share):
    """How often the machine booted (more than once with --restart-boots)."""
    text = read(os.path.join(share, "guest", "boots")).strip()
    return int(text) if text.isdigit() else 0


def ending(out, status, run=None):
    """How the run ended, from the serial console and the guest's notes."""
    run = run or {}
    serial = read(os.path.join(out, "serial.txt"))
    exit_note = read(os.path.join(out, "share", "guest", "exit-status")).split()
    program = {"exit_status": int(exit_note[0])} if exit_note else {}
    notes = read(os.path.join(out, "share", "console.txt"))
    if status is None:
        return {"kind": "timeout", "text": "killed: the machine did not end within the time-out", **program}
    if run.get("stopped"):
        return {"kind": "stopped", "text": "stopped: the tool was sent SIGTERM and ended the machine", **program}
    if "reboot: Restarting system" in serial and not run.get("restart_boots"):
        return {"kind": "restart", "text": "restart (the kernel's \"reboot: Restarting system\")", **program}
    if "Kernel panic" in serial:
        return {"kind": "panic", "text": "kernel panic (see serial.txt)", **program}
    if exit_note:
        return {"kind": "exit", "text": f"{status_text(int(exit_note[0]), notes)}, then power-off", **program}
    return {"kind": "power-off", "text": "power-off", **program}


def memory_low(share):
    """The lowest MemFree and MemAvailable (kB) the guest saw while the
    program ran, or None."""
    fields = read(os.path.join(share, "guest", "memory-low.txt")).split()
    if len(fields) != 2 or not all(f.isdigit() for f in fields):
        return None
    return {"free_kb": int(fields[0]), "available_kb": int(fields[1])}


def property_requests(share):
    sets = []
    for line in read(os.path.join(share, "root", "data", "fake-android", "requests")).splitlines():
        verb, _, rest = line.partition(" ")
        if verb == "set":
            sets.append(rest)
    return sets


def written_fakes(share):
    """The added files the program wrote, with their final values."""
    root = os.path.join(share, "root")
    written = []
    for dirpath, _, names in os.walk(os.path.join(root, "sys")):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.getmtime(p) > 1432080000 + 1:
                written.append(["/" + os.path.relpath(p, root), read(p).strip()])
    return sorted(written)


def find_log(share):
    """(guest path, None) of the test log, /cache first as the program
    chooses; (None, why) when something other than a regular file lies
    there, which is never opened (a FIFO's open would wait for a writer for
    ever); (None, None) without one."""
    for place in LOG_PLACES:
        try:
            mode = os.lstat(os.path.join(share, "root", place.lstrip("/"))).st_mode
        except OSError:
            continue
        if stat.S_ISREG(mode):
            return place, None
        kind = next((name for test, name in KINDS if test(mode)), "not a regular file")
        return None, f"{place} is {kind}, not read"
    return None, None


def guest_log(share):
    """(guest path, text) of the test log, wherever the program kept it."""
    place, _ = find_log(share)
    return (place, read(os.path.join(share, "root", place.lstrip("/")))) if place else (None, "")


def md5_list(text):
    """{path: sum} of md5sum's lines."""
    found = {}
    for line in text.splitlines():
        digest, _, path = line.partition("  ")
        if path:
            found["/" + path] = digest
    return found


def pre_runs(share, runs, marks, texts):
    """What each run before the run (--pre-run) did: its exit status and
    console, the property requests it made, the added files it changed,
    what lay at the log's paths after it, its oom_adj at its exit, and how
    many of the frames dumped by its end show the program's text."""
    found = []
    for n, pre in enumerate(runs, 1):
        d = os.path.join(share, "guest", f"pre-run-{n}")
        code = read(os.path.join(d, "exit-status")).strip()
        before, after = (md5_list(read(os.path.join(d, f"files-{w}"))) for w in ("before", "after"))
        adj = re.search(r"\] exit: [^;]*; oom_adj (\S+)", read(os.path.join(d, "last-frame.log")))
        upto = marks.get(f"pre-run {n}")
        found.append({
            "arg": pre["arg"], "fifo_log": pre["fifo_log"],
            "exit_status": int(code) if code.isdigit() else None,
            "console": read(os.path.join(d, "console.txt")),
            "requests": read(os.path.join(d, "requests")).splitlines(),
            "files_changed": sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)),
            "logs": read(os.path.join(d, "logs")).splitlines(),
            "kernel_files_after": read(os.path.join(d, "after.txt")).splitlines(),
            "oom_adj_at_exit": adj.group(1) if adj else None,
            "frames_with_text": None if upto is None else sum(shows_program_text(t) for t in texts[:upto])})
    return found


def pre_run_line(program, pre):
    """One line of the summary for a run before the run."""
    code = pre["exit_status"]
    said = status_text(code, pre["console"]) if code is not None else "no exit status"
    seen = [f"{len(pre['requests'])} property request(s)" if pre["requests"] else "no property request",
            ("added files changed: " + ", ".join(pre["files_changed"])) if pre["files_changed"]
            else "no added file changed",
            "at the log's paths: " + ", ".join(pre["logs"]) if pre["logs"] else "no log",
            f"oom_adj {pre['oom_adj_at_exit'] or '?'} at its exit",
            "frames: " + ("not marked" if pre["frames_with_text"] is None else
                          f"{pre['frames_with_text']} with the program's text")]
    planted = " (a FIFO at the log's path)" if pre["fifo_log"] else ""
    return f"    {program} {pre['arg']!r}{planted}: {said}; " + "; ".join(seen)


def collect_outputs(out):
    """Copies the program's console and its test log (from whichever place
    the guest kept it) beside the summary; returns the log's guest path."""
    share = os.path.join(out, "share")
    if os.path.exists(os.path.join(share, "console.txt")):
        shutil.copy(os.path.join(share, "console.txt"), os.path.join(out, "console.txt"))
    place, text = guest_log(share)
    if place:
        with open(os.path.join(out, "ramcheck.log"), "w") as f:
            f.write(text)
    return place


def cobalt_results(share):
    """The control file's copies and cobalt's lines of the guest's kernel log."""
    wren = os.path.join(share, "root", "proc", "fs", "wrenfs")
    copies = []
    n = 1
    while os.path.exists(os.path.join(wren, f"copy-{n}")):
        copies.append(read(os.path.join(wren, f"copy-{n}")))
        n += 1
    kmsg = [line.split("] ", 1)[-1] for line in read(os.path.join(share, "guest", "kernel-log.txt")).splitlines()
            if "cobalt" in line]
    return {"control file": f"{len(copies)} copies written; now "
                            f"{len(read(os.path.join(wren, 'packages')))} bytes",
            "kernel log": " | ".join(kmsg) or "no cobalt lines",
            "cobalt": {"copies": copies, "kernel_log": kmsg}}


def summary(out, run, status, pngs, texts, extra, marks=None):
    share = os.path.join(out, "share")
    end = ending(out, status, run)
    log_path = collect_outputs(out)
    _, log_not_read = find_log(share)
    local_tmp = read(os.path.join(share, "guest", "local-tmp.txt")).splitlines()
    planted = next((line for line in local_tmp if line.startswith(LOG_PLACES[1] + ": ")
                    and not line.endswith(": regular file") and not line.endswith(": regular empty file")), None)
    if planted and not log_path:
        log_not_read = f"{LOG_PLACES[1]} is a {planted.rsplit(': ', 1)[1]} in the guest's own /data/local/tmp, not read"
    before_run = pre_runs(share, run.get("pre_runs", []), marks or {}, texts)
    start = read(os.path.join(share, "guest", "program-start")).strip()
    lines = [f"emulated phone: {run['program']} {' '.join(run['args'])}".rstrip(),
             f"  guest:      {run['kernel']} ({run['page_kib']} KiB pages), {run['cpu']} x{run['smp']}, "
             f"{run['ram_mb']} MB, {run['screen']}, {'booted' if run['booted'] else 'not booted'}",
             "  started:    " + ("no program (idle)" if run.get("idle") else f"at {start or '?'} s of guest uptime"),
             f"  ended:      {end['text']} after {run['seconds']:.1f} s",
             *([f"  boots:      {boots(share)} (each restart booted the machine again)"]
               if run.get("restart_boots") else []),
             f"  console:    {os.path.join(out, 'console.txt')} (serial: {os.path.join(out, 'serial.txt')})",
             "  log:        " + (f"{os.path.join(out, 'ramcheck.log')} (the guest's {log_path})" if log_path
                                 else log_not_read or "none")]
    if local_tmp:
        lines.append("  the guest's own /data/local/tmp at the end (regular files copied out):")
        lines += [f"    {line}" for line in local_tmp]
    if before_run:
        lines.append("  before the run, the program with one argument:")
        lines += [pre_run_line(os.path.basename(run["program"]), pre) for pre in before_run]
    sets = property_requests(share)
    if sets:
        lines.append("  properties set, in order:")
        lines += [f"    {s}" for s in sets]
    fakes = written_fakes(share)
    if fakes:
        lines.append("  added files written (final value):")
        lines += [f"    {p} = {v}" for p, v in fakes]
    before = read(os.path.join(share, "guest", "before-run.txt")).splitlines()
    after = read(os.path.join(share, "guest", "after-run.txt")).splitlines()
    for when, found in (("before", before), ("after", after)):
        if found:
            lines.append(f"  kernel files {when} the run:")
            lines += [f"    {a}" for a in found]
    low = memory_low(share)
    if low:
        lines.append(f"  memory low: MemFree {low['free_kb'] // 1024} MB, "
                     f"MemAvailable {low['available_kb'] // 1024} MB "
                     "(sampled every second while the program ran)")
    for key, value in extra.items():
        if isinstance(value, str):
            lines.append(f"  {key + ':':11} {value}")
    page_png, text = last_page(pngs, texts)
    lines.append(f"  frames:     {len(pngs)} PNG in {os.path.join(out, 'frames')}" +
                 (f", last {os.path.basename(pngs[-1])}" if pngs else ""))
    if text:
        lines.append(f"  last page:  {os.path.basename(page_png)}")
        lines += [f"    | {row}" for row in text if row.strip()]
    # The run report's word on the log's last run, as the virtual phone ends.
    verdict = run_report(os.path.join(out, "ramcheck.log")) if log_path else None
    if verdict:
        lines.append(f"  verdict:    {verdict['verdict']}: {verdict['reason']}" if verdict["verdict"]
                     else f"  verdict:    {verdict['reason']}")
        if verdict["analysis"]:
            lines.append(f"  analysis:   {verdict['analysis']}")
    body = "\n".join(lines) + "\n"
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(body)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({"run": run, "ended": end, "log": log_path, "log_not_read": log_not_read, "pre_runs": before_run,
                   "local_tmp": local_tmp, "boots": boots(share),
                   "program_start": start, "properties_set": sets,
                   "added_files_written": fakes, "kernel_files_before": before, "kernel_files_after": after,
                   "memory_low": low, "report": verdict, "frames": pngs, "frame_texts": texts, "last_page": page_png,
                   "last_page_text": text, **extra}, f, indent=1)
    return body
