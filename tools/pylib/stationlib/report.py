"""The run report (tools/report/ramcheck-report), called as a program on a
pulled log, and its JSON (format version 2, docs/report.md) read
tolerantly: fields are looked up by name and anything missing is None, so
a later version with added fields reads the same; JSON of another format,
or of version 1 (whose verdicts passed crashed and cut-short runs), is
refused."""
import json
import os
import subprocess

from .emu import PROJECT

REPORT = os.path.join(PROJECT, "tools", "report", "ramcheck-report")
VERDICTS = ("PASS", "FAIL", "INCOMPLETE")
FORMAT, VERSION = "ramcheck-report", 2


def run(log, json_path, charts=None, timeout=900):
    """The report's JSON on LOG (written to JSON_PATH), or raises OSError
    with the report's own message. Exit statuses 0, 1 and 3 are verdicts."""
    argv = [REPORT, "-q", "--json", json_path] + (["--charts", charts] if charts else []) + [log]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise OSError(f"the report did not end within {timeout} s") from None
    if done.returncode not in (0, 1, 3):
        raise OSError(f"the report failed (exit status {done.returncode}): "
                      + (done.stderr.strip().split("\n")[-1] if done.stderr.strip() else "no message"))
    try:
        with open(json_path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise OSError(f"the report's JSON cannot be read: {e}") from None
    version = data.get("version") if isinstance(data, dict) else None
    if not isinstance(data, dict) or data.get("format") != FORMAT or not isinstance(version, int) or version < VERSION:
        found = f"{data.get('format')!r} version {version!r}" if isinstance(data, dict) else "not an object"
        raise OSError(f"the report's JSON is {found}, not {FORMAT} version {VERSION} or later")
    return data


def hex_int(text):
    try:
        return int(text, 16) if isinstance(text, str) else None
    except ValueError:
        return None


def integer(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def address_lines(failures):
    """[(line, source)]: the address lines the failures point at: an
    address-bus report at a power-of-two offset, and pages whose offsets in
    the slot differ only in one or two bits (aliasing)."""
    found = []
    for a in failures.get("address_bus") or []:
        word = hex_int(a.get("word")) if isinstance(a, dict) else None
        if word:
            offset = word * 4
            if offset & (offset - 1) == 0 and (offset.bit_length() - 1, "address_bus") not in found:
                found.append((offset.bit_length() - 1, "address_bus"))
    bits = (failures.get("offset_bits") or {}).get("above_page") or []
    if 1 <= len(bits) <= 2:
        found += [(b, "aliased_pages") for b in bits if isinstance(b, int)]
    return found


def runs(data):
    """The runs of the report's first log, as the station uses them."""
    logs = data.get("logs") or [{}]
    found = []
    for r in logs[0].get("runs") or []:
        f = r.get("failures") or {}
        verdict = r.get("verdict")
        ending = r.get("ending") or {}
        found.append({
            "index": integer(r.get("index")), "first_line": integer(r.get("first_line")),
            "last_line": integer(r.get("last_line")), "serial": r.get("serial") or None,
            "verdict": verdict if verdict in VERDICTS else "INCOMPLETE",
            "reason": r.get("reason") if verdict in VERDICTS else f"the report's verdict is {verdict!r}",
            "analysis": f.get("analysis"), "memory_mb": integer(r.get("memory_mb")),
            "cycle_lines": integer(r.get("cycle_lines")) or 0, "last_cycle": integer(r.get("last_cycle")),
            "ending": ending.get("kind"), "signal": integer(ending.get("signal")),
            "signal_name": ending.get("signal_name"),
            "ram_info": (r.get("settings") or {}).get("ram_info"),
            "words": [w for w in f.get("words") or [] if isinstance(w, dict)],
            "address_lines": address_lines(f),
            # The start line's, from builds that write one.
            "requested_cycles": integer(r.get("requested_cycles")), "build": r.get("build"),
        })
    return [r for r in found if r["first_line"] and r["last_line"]]


def charts(data):
    return [c["path"] for c in data.get("charts") or [] if isinstance(c, dict) and c.get("path")]
