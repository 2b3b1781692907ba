"""The facts of a run, as the JSON report holds them (docs/report.md): the
phone, the run, how it ended, the verdict with its reason, and the failure
analysis. Addresses are hexadecimal strings ("0x1a2b3c010"), so 64-bit
values survive every JSON reader."""
import re
import signal

from . import lines as L
from .runs import MAX_WORDS

FORMAT = "ramcheck-report"
VERSION = 1
TOP_WORDS = 16

KIND_TEXT = {"fill": "fill", "invert_fill": "invert fill", "stuck_high": "stuck high", "stuck_low": "stuck low",
             "stuck_short": "stuck short", "table_copy": "table copy", "checksum": "checksum",
             "bounded_more": "more (bounded)"}


def hexa(v):
    return None if v is None else f"{v:#x}"


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return f"signal {n}"


def ending(run):
    if run.interrupt is not None:
        name = signal_name(run.interrupt)
        return {"kind": "interrupted", "signal": run.interrupt, "signal_name": name,
                "text": f"interrupted by {name} (Ramcheck Interrupted - SIG={run.interrupt:#x})"}
    if run.last_cycle is None:
        return {"kind": "no_cycle_line", "signal": None, "signal_name": None,
                "text": "the log ends before the first cycle line" + (" (mid-line)" if run.ends_mid_line else "")}
    c = run.last_cycle["cycle"]
    text = f"after the cycle line of cycle {c}"
    if c % 10:
        text += " (a run's last cycle: lines come after cycles 0, 10, 20, ... and the last)"
    if run.ends_mid_line:
        text += "; the log ends mid-line"
    return {"kind": "last_cycle_line", "signal": None, "signal_name": None, "text": text}


def verdict(run):
    f = run.failures
    errcnt = run.last_cycle["errcnt"] if run.last_cycle else 0
    if f.reports or run.max_errcnt > 0:
        parts = []
        if f.reports:
            parts.append(f"{f.reports} failure report{'s' if f.reports != 1 else ''}")
        if run.last_cycle:
            parts.append(f"errcnt={errcnt} at the last cycle line (cycle {run.last_cycle['cycle']})")
        elif run.max_errcnt:
            parts.append(f"errcnt up to {run.max_errcnt}")
        return "FAIL", ", ".join(parts)
    if run.last_cycle is None:
        why = "no cycle line after the start"
        if run.banner is None:
            why += " (no test pass began: no banner)"
        return "INCOMPLETE", why
    if not run.memory_tested:
        causes = [m for m in run.messages if L.NOTHING_TESTED.fullmatch(m)]
        return "INCOMPLETE", "no memory tested (memsize=0)" + (f": {causes[0]}" if causes else "")
    n = run.cycle_lines
    why = f"{n} cycle line{'s' if n != 1 else ''} with errcnt 0 up to cycle {run.last_cycle['cycle']}, no failure line"
    if run.interrupt is not None:
        why += f"; then interrupted by {signal_name(run.interrupt)}"
    return "PASS", why


def tested_mb(run):
    """Megabytes in the slots: from the cycle lines, else from the
    allocation message of the run's start."""
    if run.last_cycle:
        return max(run.last_cycle["memsize_mb"], run.first_cycle["memsize_mb"])
    for m in run.messages:
        found = ALLOCATED.fullmatch(m)
        if found:
            return int(found.group(1))
    return 0


ALLOCATED = re.compile(r"(-?\d+) MB allocated in \d+ slots")


def locate(run, virt):
    """(slot, word index) of a virtual address in the announced slots."""
    memsize = tested_mb(run)
    if virt is None or not run.slots or memsize <= 0:
        return None, None
    slot_bytes = (memsize << 20) // len(run.slots)
    for index, start, _ in run.slots:
        if start is not None and start <= virt < start + slot_bytes:
            return index, (virt - start) // 4
    return None, None


def word_facts(run, virt, entry):
    phys, reports, bits = entry
    slot, word = locate(run, virt)
    return {"phys": hexa(phys), "virt": hexa(virt), "slot": slot, "word": hexa(word), "reports": reports,
            "bits": [b for b in range(32) if bits >> b & 1]}


def address_bits(f):
    """Which physical address bits every failing word shares."""
    if f.phys_and is None:
        return None
    varying = f.phys_or ^ f.phys_and
    width = max(f.phys_or.bit_length(), 12)
    return {"shared_ones": hexa(f.phys_and), "shared_zeros": hexa(~f.phys_or & ((1 << width) - 1)),
            "varying": hexa(varying), "width": width,
            # Every failing word lies in one aligned block of 2**block_bits bytes.
            "block_bits": varying.bit_length(),
            # The page map gave no frame numbers (no root): only page offsets are known.
            "frames_known": f.phys_or >= 4096}


def offset_bits(run, words):
    """Which bits of the failing words' byte offsets in their slots vary:
    words that fail together at offsets differing in one bit above the page
    point at that address line."""
    ones, anys, located = None, 0, 0
    for virt, _ in words:
        slot, word = locate(run, virt)
        if slot is None:
            continue
        off = word * 4
        ones = off if ones is None else ones & off
        anys |= off
        located += 1
    if located < 2:
        return None
    varying = anys ^ ones
    return {"located": located, "varying": hexa(varying),
            "above_page": [b for b in range(12, varying.bit_length()) if varying >> b & 1]}


def failure_facts(run):
    f = run.failures
    if not f.reports and not f.bounded_lines:
        return None
    words = sorted(f.words.items(), key=lambda kv: (-kv[1][1], kv[0] or 0))
    phys_distinct = len({e[0] for e in f.words.values() if e[0] is not None})
    facts = {
        "reports": f.reports, "report_lines": f.lines, "bounded_summary_lines": f.bounded_lines,
        "bounded_more": f.bounded_more,
        "by_test": {label: dict(sorted(kinds.items())) for label, kinds in sorted(f.by_test.items())},
        "distinct_words": len(f.words), "distinct_words_complete": f.words_complete,
        "distinct_phys": phys_distinct, "without_phys": f.without_phys,
        "words": [word_facts(run, v, e) for v, e in words[:TOP_WORDS]],
        "bits": {"compared": f.compared, "read_back_right": f.read_back_right,
                 "failed": {str(b): f.bit_high[b] + f.bit_low[b] for b in range(32) if f.bit_high[b] + f.bit_low[b]},
                 "read_high": {str(b): f.bit_high[b] for b in range(32) if f.bit_high[b]},
                 "read_low": {str(b): f.bit_low[b] for b in range(32) if f.bit_low[b]},
                 "single_bit": f.one_bit if f.single_bit and f.one_bit is not None else None},
        "address_bits": address_bits(f),
        "offset_bits": offset_bits(run, words),
        "address_bus": [{"kind": a["kind"], "phys": hexa(a["phys"]), "virt": hexa(a["virt"]),
                         "slot": locate(run, a["virt"])[0], "word": hexa(locate(run, a["virt"])[1])}
                        for a in f.address_bus],
        "address_bus_reports": f.address_bus_count,
        "checksums": f.checksums,
    }
    facts["analysis"] = analysis(facts)
    return facts


def where(word):
    text = f"phys {word['phys']}" if word["phys"] else "no physical address"
    if word["slot"] is not None:
        text += f", slot {word['slot']} word {word['word']}"
    return text


def direction(bits, bit):
    """Which way one failing bit goes: always to 1, always to 0, or both."""
    high, low = bits["read_high"].get(str(bit), 0), bits["read_low"].get(str(bit), 0)
    if not low:
        return "always read 1 (stuck at 1)"
    if not high:
        return "always read 0 (stuck at 0)"
    return f"read 1 for 0 {high}x and 0 for 1 {low}x"


def address_bus_text(facts):
    at = []
    for a in facts["address_bus"]:
        text = a["kind"].replace("_", " ")
        off = int(a["word"], 16) * 4 if a["word"] else None
        if off and off & (off - 1) == 0:
            text += f" at offset {off:#x} (address line {off.bit_length() - 1})"
        if text not in at:
            at.append(text)
    return "addressing fault: address-bus test " + ", ".join(at)


def analysis(facts):
    """One line: what the failures point at."""
    n = facts["distinct_words"]
    # Summary lines count failing words without naming them.
    more = "" if facts["distinct_words_complete"] and not facts["bounded_more"] else " or more"
    bit = facts["bits"]["single_bit"]
    a = facts["address_bits"]
    parts = [address_bus_text(facts)] if facts["address_bus_reports"] else []
    if bit is not None and n == 1 and not more:
        parts.append(f"one weak bit: bit {bit} of one word ({where(facts['words'][0])}) in every report, "
                     + direction(facts["bits"], bit))
    else:
        words = f"{n}{more} failing words"
        if a and a["frames_known"] and 0 < facts["distinct_phys"] < n:
            words += f" at {facts['distinct_phys']} physical addresses"
        o = facts["offset_bits"]
        if o and 1 <= len(o["above_page"]) <= 2:
            lines = " and ".join(str(b) for b in o["above_page"])
            words += f", in pages whose offsets differ only in bit {lines} (aliased pages: address line {lines})"
        parts.append(words)
        failed = facts["bits"]["failed"]
        if bit is not None:
            parts.append(f"bit {bit} in every report, {direction(facts['bits'], bit)}: one data line")
        elif 0 < len(failed) <= 4:
            parts.append(f"only bits {', '.join(sorted(failed, key=int))} fail")
        elif failed:
            parts.append(f"{len(failed)} of 32 bits fail: whole words are wrong")
    if a and n > 1:
        if not a["frames_known"]:
            parts.append("physical addresses are page offsets only (page map without frame numbers)")
        elif a["block_bits"] <= 12:
            base = int(a["shared_ones"], 16) & ~0xFFF
            parts.append(f"all in the page at {base:#x}")
        else:
            size = 1 << a["block_bits"]
            base = int(a["shared_ones"], 16) & ~(size - 1)
            parts.append(f"all in the {size:#x}-byte block at {base:#x}")
    if facts["bits"]["read_back_right"]:
        parts.append(f"{facts['bits']['read_back_right']} report(s) read the intended value back: "
                     "the word changes by itself (intermittent)")
    if facts["checksums"]:
        parts.append(f"{facts['checksums']} table checksum failure(s)")
    if facts["without_phys"]:
        parts.append(f"{facts['without_phys']} report(s) without a physical address (0x(nil))")
    return "; ".join(parts)


def settings_facts(run):
    s = run.settings

    def value(path):
        return s.get(path)

    def cluster(cpu):
        base = f"/sys/devices/system/cpu/cpu{cpu}/cpufreq/"
        if base + "scaling_max_freq" not in s:
            return None
        avail = (value(base + "scaling_available_frequencies") or "").split()
        return {"scaling_cur_khz": value(base + "scaling_cur_freq"),
                "scaling_min_khz": value(base + "scaling_min_freq"),
                "scaling_max_khz": value(base + "scaling_max_freq"), "available_khz": avail,
                "cpuinfo_max_khz": value(base + "cpuinfo_max_freq")}

    return {"ram_info": value("/sys/ram/info"), "cpu_present": value("/sys/devices/system/cpu/present"),
            "cpu0": cluster(0), "cpu4": cluster(4),
            "cpuinfo": {"processors": run.cpuinfo_processors, "hardware": run.hardware}}


def run_facts(run, index):
    v, reason = verdict(run)
    last = run.last_cycle
    facts = {
        "index": index, "first_line": run.first_line, "last_line": run.last_line,
        "banner": run.banner, "serial": run.serial,
        "settings": settings_facts(run),
        "first_cycle_time": run.first_cycle["time"] if run.first_cycle else None,
        "last_cycle_time": last["time"] if last else None,
        "memory_mb": last["memsize_mb"] if last else None,
        "slots": len(run.slots),
        "cycle_lines": run.cycle_lines,
        "last_cycle": last["cycle"] if last else None,
        "errcnt": last["errcnt"] if last else None,
        "online": last["online"] if last else None,
        "clocks": last["clocks"] if last else None,
        "power": ({k: last[k] for k in ("charger", "battery_pct", "battery_c", "battery_v")} if last else None),
        "ending": ending(run),
        "verdict": v, "reason": reason,
        "failures": failure_facts(run),
        "messages": run.messages,
        "unreadable_lines": run.unreadable,
        "series": {"cycles": [p[0] for p in run.series], "times": [p[1] for p in run.series],
                   "battery_c": [p[2] for p in run.series],
                   "sensors": sensor_series(run.series), "step": run.series_step},
    }
    return facts


def sensor_series(series):
    """ts0..tsN, each a list over the readings (None where a reading had fewer sensors)."""
    count = max((len(p[3]) for p in series), default=0)
    return {f"ts{i}": [p[3][i] if i < len(p[3]) else None for p in series] for i in range(count)}


def log_facts(log):
    runs = [run_facts(r, i + 1) for i, r in enumerate(log.runs)]
    note = None
    if log.error:
        note = f"cannot be read: {log.error}"
    elif not log.runs:
        note = (f"not a test log: no banner, cycle line or failure report among {log.lines} lines"
                if log.lines else "not a test log: the file is empty")
    return {"path": log.path, "lines": log.lines, "unreadable_lines": log.unreadable,
            "ends_mid_line": log.ends_mid_line, "test_log": log.is_test_log, "note": note, "runs": runs}


def phone_rows(logs):
    """One row per phone (serial number) over every log given; its latest
    run is the one with the latest cycle line, else the last one read."""
    rows = {}
    for log in logs:
        for run in log["runs"]:
            serial = run["serial"] or f"(no serial number: {log['path']})"
            row = rows.setdefault(serial, {"serial": serial, "logs": [], "runs": 0, "PASS": 0, "FAIL": 0,
                                           "INCOMPLETE": 0, "last_verdict": None, "last_reason": None,
                                           "last_analysis": None, "last_time": None, "ram_info": None})
            if log["path"] not in row["logs"]:
                row["logs"].append(log["path"])
            row["runs"] += 1
            row[run["verdict"]] += 1
            row["ram_info"] = run["settings"]["ram_info"] or row["ram_info"]
            time = run["last_cycle_time"]
            if row["last_time"] is None or time is None or time >= row["last_time"]:
                row["last_verdict"], row["last_reason"] = run["verdict"], run["reason"]
                row["last_analysis"] = run["failures"]["analysis"] if run["failures"] else None
                row["last_time"] = time or row["last_time"]
    return list(rows.values())


def report(logs):
    return {"format": FORMAT, "version": VERSION, "logs": logs, "phones": phone_rows(logs),
            "limits": {"words_kept": MAX_WORDS}}
