"""The facts of a run, as the JSON report holds them (docs/report.md): the
phone, the run, how it ended, the verdict with its reason, and the failure
analysis. Addresses are hexadecimal strings ("0x1a2b3c010"), so 64-bit
values survive every JSON reader."""
import bisect
import heapq

from ramlog import lines as L
from ramlog.signals import signal_name
from .runs import MAX_WORDS

FORMAT = "ramcheck-report"
VERSION = 2
TOP_WORDS = 16
WORSE = {"PASS": 0, "INCOMPLETE": 1, "FAIL": 2}
RESULT_VERDICTS = L.RESULT_VERDICTS

KIND_TEXT = {"fill": "fill", "invert_fill": "invert fill", "stuck_high": "stuck high", "stuck_low": "stuck low",
             "stuck_short": "stuck short", "table_copy": "table copy", "checksum": "checksum",
             "bounded_more": "more (bounded)"}


def hexa(v):
    return None if v is None else f"{v:#x}"


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def result_facts(run):
    """The program's own result line (the last one, when an interrupted
    ending added one), or None."""
    if not run.results:
        return None
    _, word, done, of, errcnt, mb, note, text, run_s, asked_s = run.results[-1]
    facts = {"verdict": RESULT_VERDICTS[word], "text": text, "cycles_done": done, "cycles_requested": of,
             "errcnt": errcnt, "memory_mb": mb, "note": note}
    if asked_s is not None:  # a timed run's: only there, so a cycle run's facts are as before
        facts.update(time_run_s=run_s, time_asked_s=asked_s)
    return facts


def result_verdict(run):
    """The worst verdict among the run's result lines."""
    return max((RESULT_VERDICTS[r[1]] for r in run.results), key=WORSE.get) if run.results else None


def ending(run):
    """How the run ended: kind interrupted, result_line (the program said
    how), last_cycle_line or no_cycle_line (the log just stops)."""
    result = result_facts(run)
    end = {"kind": None, "signal": None, "signal_name": None, "crashed": run.crash is not None,
           "recorded": result is not None, "text": None}
    if run.interrupt is not None:
        sig = run.crash if run.crash is not None else run.interrupt
        name = signal_name(sig)
        end.update(kind="interrupted", signal=sig, signal_name=name)
        how = "crashed" if run.crash is not None else "interrupted"
        text = f"{how} by {name} (Ramcheck Interrupted - SIG={sig:#x})"
    elif result is not None:
        end["kind"] = "result_line"
        text = result["text"]
    elif run.last_cycle is None:
        end["kind"] = "no_cycle_line"
        text = "the log ends before the first cycle line" + (" (mid-line)" if run.ends_mid_line else "")
    else:
        end["kind"] = "last_cycle_line"
        c = run.last_cycle["cycle"]
        text = f"after the cycle line of cycle {c}"
        if c % 10:
            text += " (a run's last cycle: lines come after cycles 0, 10, 20, ... and the last)"
        if run.ends_mid_line:
            text += "; the log ends mid-line"
    if run.interrupt is not None and result is not None:
        text += f"; {result['text']}"
    if result is None:
        if run.start is not None:
            text = "cut short: no result line; " + text
        else:
            text += "; a build without result lines: the run's end is not recorded"
    if run.restart_failed:
        text += f"; {run.restart_failed}"
    end["text"] = text
    return end


def log_verdict(run):
    """The verdict the run's own lines give, with the reason."""
    f = run.failures
    last = run.last_cycle
    failed = []
    if f.reports:
        failed.append(plural(f.reports, "failure report") if not run.log_limit else
                      f"at least {plural(f.reports, 'failure report')} (the log limit was reached: "
                      "later failure lines of the run are not logged)")
    if last and last["errcnt"] != 0:
        failed.append(f"errcnt={last['errcnt']} at the last cycle line (cycle {last['cycle']})"
                      + (" (negative, so no 0)" if last["errcnt"] < 0 else ""))
    elif run.max_errcnt > 0:
        failed.append(f"errcnt up to {run.max_errcnt}")
    elif run.min_errcnt < 0:
        failed.append(f"errcnt={run.min_errcnt} (negative, so no 0)")
    elif any(r[4] != 0 for r in run.results):
        failed.append(f"errcnt={next(r[4] for r in run.results if r[4] != 0)} in the result line")
    if run.crash is not None:
        name = signal_name(run.crash)
        why = f"the tester crashed by {name}"
        if name == "SIGBUS":
            why += " (on Linux also how an uncorrectable memory error reaches a program)"
        failed.append(f"{why} {cycles_done(run)}: a RAM tester's crash is never a pass")
    if failed:
        return "FAIL", ", ".join(failed)

    short = []
    result = result_facts(run)
    if run.start is not None and result is None:
        short.append("cut short: no result line")
    if run.malformed:
        short.append(f"{plural(run.malformed, 'line')} that start like a failure report, cycle, start, result or "
                     "interruption line could not be read (cut, garbled or binary)")
    if run.log_write_failed:
        short.append(f"the log lost lines ({run.log_write_failed})")
    if run.read_error:
        short.append(f"the log could not be read past this run's last line read ({run.read_error})")
    if run.interrupt is not None:
        short.append(f"interrupted by {signal_name(run.interrupt)} " + cycles_done(run))
    if last is None:
        why = "no cycle line after the start"
        if run.banner is None:
            why += " (no test pass began: no banner)"
        short.append(why)
    elif not run.memory_tested:
        causes = [m for m in run.messages if L.NOTHING_TESTED.fullmatch(m)]
        short.append("no memory tested (memsize=0)" + (f": {causes[0]}" if causes else ""))
    # Lines come after cycles 0, 10, 20, ... and the last one asked for.
    gap = (last is not None and run.start and run.start["cycles"] and run.interrupt is None
           and last["cycle"] != run.start["cycles"] - 1)
    # A timed run logs its last cycle too, once its time is spent.
    timed_gap = (last is not None and result is not None and "time_asked_s" in result and result["note"] is None
                 and run.interrupt is None and last["cycle"] != result["cycles_done"] - 1)
    if result is not None and result["verdict"] == "INCOMPLETE" and result["note"] and not short:
        # The program's own words for how it stopped (the power key).
        short.append(f"{result['note']} {cycles_done(run)}")
    elif gap:
        short.append(f"the last cycle line is of cycle {last['cycle']}, not of the last of "
                     f"{plural(run.start['cycles'], 'cycle')} asked for")
    elif timed_gap:
        short.append(f"the last cycle line is of cycle {last['cycle']}, not of the last of the "
                     f"{plural(result['cycles_done'], 'cycle')} the result line counts")
    if short:
        return "INCOMPLETE", "; ".join(short)
    if result is not None:
        # What the program said of the whole run: cycle lines come only
        # after every tenth cycle and the last.
        return "PASS", result["text"].split(": ", 1)[1] + ", no failure line"
    n = run.cycle_lines
    why = f"{plural(n, 'cycle line')} with errcnt 0 up to cycle {last['cycle']}"
    if run.start is not None:
        asked = run.start["cycles"]
        why += f" ({plural(asked, 'cycle') + ' asked for' if asked else 'until stopped'})"
    why += ", no failure line"
    if not run.results:
        why += " (a build without result lines: the run's end is not recorded)"
    return "PASS", why


def cycles_done(run):
    result = result_facts(run)
    if result is not None:
        if "time_asked_s" in result:
            return (f"after {plural(result['cycles_done'], 'cycle')} in {L.minutes(result['time_run_s'])} of "
                    f"{L.minutes(result['time_asked_s'])}")
        if result["cycles_requested"] is None:
            return f"after {plural(result['cycles_done'], 'cycle')} (no limit)"
        return f"after {result['cycles_done']} of {plural(result['cycles_requested'], 'cycle')}"
    if run.last_cycle is None:
        return "before the first cycle line"
    return f"after the cycle line of cycle {run.last_cycle['cycle']}"


def result_problems(run):
    """[(what, the verdict it implies)]: where a result line disagrees with
    itself or with the run's start line, which the program's never does."""
    found = []
    for _, word, done, of, errcnt, mb, note, text, run_s, asked_s in run.results:
        said = RESULT_VERDICTS[word]
        crashed = note is not None and note.startswith("crashed by ")
        if crashed and said != "FAIL":
            found.append((f"{text}: a crash is no {said}", "FAIL"))
        elif said == "PASS":
            if note is not None:
                found.append((f"{text}: a PASSED line with a reason", "INCOMPLETE"))
            if of is not None and done < of:
                found.append((f"{text}: {done} of {plural(of, 'cycle')} done", "INCOMPLETE"))
            if of is None and done == 0:
                found.append((f"{text}: no cycle done", "INCOMPLETE"))
            if mb == 0:
                found.append((f"{text}: 0 MB tested", "INCOMPLETE"))
            if asked_s is not None and run_s < asked_s:
                found.append((f"{text}: {L.minutes(run_s)} of {L.minutes(asked_s)} run", "INCOMPLETE"))
        if run.start is not None and (of or 0) != run.start["cycles"]:
            asked = plural(run.start["cycles"], "cycle") if run.start["cycles"] else "cycles until stopped"
            found.append((f"{text}: the start line asked for {asked}", "INCOMPLETE"))
        budget = run.start.get("budget_s") if run.start is not None else None
        if run.start is not None and asked_s != budget:
            asked = f"a time of {L.minutes(budget)} (budget={budget}s)" if budget else "no time"
            found.append((f"{text}: the start line asked for {asked}", "INCOMPLETE"))
    return found


def property_failure(run):
    """What the property tool did not do for the thermal services, or None."""
    if not run.property_failures:
        return None
    done = []
    for text in run.property_failures:
        m = L.SETPROP_FAILED.fullmatch(text.encode())
        verb = "stop" if m.group(1) == b"ctl.stop" else "start"
        done.append(f"the property tool did not {verb} {m.group(2).decode()} ({text})")
    return "; ".join(done)


def verdict(run):
    """(verdict, reason, the log's own verdict, agreement with the result
    line): where the program's result line and the log disagree, or a result
    line with itself or the start line, which they must not, the report says
    so and takes the worse. A property tool that did not stop or start a
    thermal service leaves no run a PASS: the result line speaks of the
    memory test alone."""
    own, reason = log_verdict(run)
    said = result_verdict(run)
    if said is None or said == own:
        v, why, agrees = own, reason, None if said is None else True
    else:
        text = result_facts(run)["text"] if RESULT_VERDICTS[run.results[-1][1]] == said else next(
            r[7] for r in run.results if RESULT_VERDICTS[r[1]] == said)
        agrees = False
        if WORSE[said] > WORSE[own]:
            v, why = said, f"the program's result line says {said} ({text}), the log's lines alone {own}: {reason}"
        else:
            v, why = own, f"{reason}; the program's result line says {said} ({text}): the log disagrees"
    problems = result_problems(run)
    if problems:
        agrees = False
        worst = max((implied for _, implied in problems), key=WORSE.get)
        said_text = "; ".join(what for what, _ in problems)
        if WORSE[worst] > WORSE[v]:
            v, why = worst, f"the result line disagrees with its run ({said_text}); the log's lines alone {own}: {why}"
        else:
            why += f"; the result line disagrees with its run ({said_text})"
    tool = property_failure(run)
    if tool and v == "PASS":
        v, why = "INCOMPLETE", f"{tool}; the memory test passed: {why}"
    elif tool and v == "INCOMPLETE":
        why += f"; {tool}"
    return v, why, own, agrees


def tested_mb(run):
    """Megabytes in the slots: from the cycle lines, else from the
    allocation message of the run's start."""
    if run.last_cycle:
        return max(run.last_cycle["memsize_mb"], run.first_cycle["memsize_mb"])
    for m in run.messages:
        found = L.ALLOCATED.fullmatch(m)
        if found:
            return int(found.group(1))
    return 0


def locate(run, virt):
    """(slot, word index) of a virtual address in the announced slots."""
    if virt is None:
        return None, None
    found = locator(run)
    return found(virt) if found else (None, None)


def locator(run):
    """A lookup of virtual addresses in the run's slots, made once per run."""
    if getattr(run, "_locator", False) is False:
        memsize = tested_mb(run)
        run._locator = None
        if run.slots and memsize > 0:
            slot_bytes = (memsize << 20) // len(run.slots)
            ordered = sorted((start, index) for index, start, _ in run.slots if start is not None)
            starts = [start for start, _ in ordered]

            def find(virt):
                i = bisect.bisect_right(starts, virt) - 1
                if i >= 0 and virt < starts[i] + slot_bytes:
                    return ordered[i][1], (virt - starts[i]) // 4
                return None, None
            run._locator = find
    return run._locator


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
    for virt in words:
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


def aliased_words(run):
    """Words read back holding another failing word's value, of the tests
    that write each word a value of its own: [{word, value_of, line}], the
    address line where their slot offsets differ in one bit (else None)."""
    f = run.failures
    owner = {}
    for label, _, intended, virt in f.samples:
        owner.setdefault((label, intended), virt)
    found, seen = [], set()
    for label, value, _, virt in f.samples:
        other = owner.get((label, value))
        if other is None or other == virt or (virt, other) in seen:
            continue
        seen.add((virt, other))
        (slot_a, word_a), (slot_b, word_b) = locate(run, virt), locate(run, other)
        delta = (word_a ^ word_b) * 4 if slot_a is not None and slot_a == slot_b else virt ^ other
        line = delta.bit_length() - 1 if delta & (delta - 1) == 0 else None
        found.append({"word": hexa(virt), "value_of": hexa(other), "line": line})
        if len(found) >= 8:
            break
    return found


def pages_of(run):
    """How many pages the failing words lie in: by frame where the page map
    gave frame numbers, else by virtual page."""
    page = (run.start or {}).get("page") or 4096
    frames = run.failures.phys_or >= 4096
    return len({(phys if frames and phys is not None else virt) // page
                for virt, (phys, _, _) in run.failures.words.items() if virt is not None})


def failure_facts(run):
    f = run.failures
    if not f.reports and not f.bounded_lines:
        return None
    words = heapq.nsmallest(TOP_WORDS, f.words.items(), key=lambda kv: (-kv[1][1], kv[0] or 0))
    phys_distinct = len({e[0] for e in f.words.values() if e[0] is not None})
    facts = {
        "reports": f.reports, "report_lines": f.lines, "bounded_summary_lines": f.bounded_lines,
        "bounded_more": f.bounded_more,
        "by_test": {label: dict(sorted(kinds.items())) for label, kinds in sorted(f.by_test.items())},
        "distinct_words": len(f.words), "distinct_words_complete": f.words_complete,
        "distinct_phys": phys_distinct, "without_phys": f.without_phys,
        "words": [word_facts(run, v, e) for v, e in words],
        "bits": {"compared": f.compared, "read_back_right": f.read_back_right,
                 "failed": {str(b): f.bit_high[b] + f.bit_low[b] for b in range(32) if f.bit_high[b] + f.bit_low[b]},
                 "read_high": {str(b): f.bit_high[b] for b in range(32) if f.bit_high[b]},
                 "read_low": {str(b): f.bit_low[b] for b in range(32) if f.bit_low[b]},
                 "single_bit": f.one_bit if f.single_bit and f.one_bit is not None else None},
        "address_bits": address_bits(f),
        "offset_bits": offset_bits(run, f.words),
        "address_bus": [{"kind": a["kind"], "phys": hexa(a["phys"]), "virt": hexa(a["virt"]),
                         "slot": locate(run, a["virt"])[0], "word": hexa(locate(run, a["virt"])[1])}
                        for a in f.address_bus],
        "address_bus_reports": f.address_bus_count,
        # Per word: the most bits that failed in one, and the pages the words lie in.
        "most_bits_in_a_word": max((bin(e[2]).count("1") for e in f.words.values()), default=0),
        "pages": pages_of(run),
        "aliased": aliased_words(run),
        "checksums": f.checksums,
        # "Log limit reached": the run's later failure lines were not logged.
        "lower_bound": run.log_limit,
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


def address_bus_lines(facts):
    """The address lines the address-bus reports name by their power-of-two offsets."""
    found = []
    for a in facts["address_bus"]:
        off = int(a["word"], 16) * 4 if a["word"] else None
        if off and off & (off - 1) == 0:
            found.append(off.bit_length() - 1)
    return found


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
    """One line: what the failures point at. Each claim is made only where
    the reports show it: a data line where one bit fails in words of more
    than one page, an address line where a word holds another word's value
    or the address-bus test failed, whole words only where a word has many
    failing bits."""
    n = facts["distinct_words"]
    # Summary lines count failing words without naming them.
    more = "" if facts["distinct_words_complete"] and not facts["bounded_more"] and not facts["lower_bound"] \
        else " or more"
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
        lines = sorted({x["line"] for x in facts["aliased"] if x["line"] is not None}
                       | set(address_bus_lines(facts)))
        if o and 1 <= len(o["above_page"]) <= 2 and set(o["above_page"]) & set(lines):
            named = " and ".join(str(b) for b in o["above_page"])
            words += f", in pages whose offsets differ only in bit {named} (aliased pages: address line {named})"
        elif facts["aliased"]:
            words += (f", {len(facts['aliased'])} holding another word's value (aliased: "
                      + ", ".join(f"{x['word']} holds {x['value_of']}'s" for x in facts["aliased"][:2]) + ")")
        elif o and 1 <= len(o["above_page"]) <= 2:
            # Pages at such offsets may be aliased, but no report shows it.
            words += ", independent: none holds another word's value (no address line)"
        parts.append(words)
        failed = facts["bits"]["failed"]
        most = facts["most_bits_in_a_word"]
        if bit is not None:
            stuck = f"bit {bit} in every report, {direction(facts['bits'], bit)}"
            if facts["pages"] > 1:
                parts.append(f"{stuck}: one data line")
            else:
                parts.append(f"{stuck}, all in one page: one bit position in one page, not a data line")
        elif most == 1 and n > 1:
            parts.append(f"one bit in each word (bits {', '.join(sorted(failed, key=int))}): independent cells")
        elif 0 < len(failed) <= 4:
            parts.append(f"only bits {', '.join(sorted(failed, key=int))} fail")
        elif most > 4:
            parts.append(f"up to {most} of 32 bits of a word fail: whole words are wrong")
        elif failed:
            parts.append(f"{len(failed)} bits fail, at most {most} in a word")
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
    if facts["lower_bound"]:
        parts.append("the log limit was reached: every count is a lower bound")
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


def run_facts(run):
    v, reason, own, agrees = verdict(run)
    last = run.last_cycle
    start = run.start or {}
    facts = {
        "index": run.index, "first_line": run.first_line, "last_line": run.last_line,
        "banner": run.banner, "serial": run.serial,
        "settings": settings_facts(run),
        "requested_cycles": start.get("cycles"), "slot_limit": start.get("slots"), "page_size": start.get("page"),
        "ram_mb": start.get("ram_mb"), "build": start.get("build"),
        **({"mode": start["mode"]} if "mode" in start else {}),
        **({"budget_s": start["budget_s"]} if "budget_s" in start else {}),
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
        "result": result_facts(run),
        "verdict": v, "reason": reason,
        "log_verdict": own, "result_agrees": agrees,
        "log_write_failed": run.log_write_failed,
        "log_limit_reached": run.log_limit,
        "restart_failed": run.restart_failed,
        "property_tool_failed": run.property_failures or None,
        "result_problems": [what for what, _ in result_problems(run)],
        # Every cycle line says "B=0%,0.0C,0.000v": no battery the program could read.
        "battery_missing": run.battery_readings > 0 and run.no_battery == run.battery_readings,
        "failures": failure_facts(run),
        "messages": run.messages,
        "unreadable_lines": run.unreadable,
        "malformed_lines": run.malformed,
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
    """The log's own facts, once it has been read: all but its runs."""
    note = None
    if log.error:
        note = f"cannot be read: {log.error}"
    elif not log.count:
        note = (f"not a test log: no banner, cycle line or failure report among {log.lines} lines"
                if log.lines else "not a test log: the file is empty")
    return {"path": log.path, "lines": log.lines, "unreadable_lines": log.unreadable,
            "malformed_lines": log.malformed, "ends_mid_line": log.ends_mid_line, "test_log": log.is_test_log,
            "note": note}


MAX_PHONES = 10_000


class Phones:
    """One row per phone (serial number) over every log given. A phone's
    latest run is the last one in its log, and of several logs the last
    given: the phone's clock may have been reset between runs."""

    def __init__(self):
        self.rows = {}
        self.paths = {}     # serial -> the logs' paths, as a set
        self.unlisted = 0   # phones beyond MAX_PHONES: counted only

    def add(self, path, run):
        serial = run["serial"] or f"(no serial number: {path})"
        row = self.rows.get(serial)
        if row is None:
            if len(self.rows) >= MAX_PHONES:
                self.unlisted += 1
                return
            self.paths[serial] = set()
            row = self.rows[serial] = {"serial": serial, "logs": [], "runs": 0, "PASS": 0, "FAIL": 0,
                                       "INCOMPLETE": 0, "last_verdict": None, "last_reason": None,
                                       "last_analysis": None, "last_time": None, "last_log": None,
                                       "last_index": None, "ram_info": None}
        if path not in self.paths[serial]:
            self.paths[serial].add(path)
            row["logs"].append(path)
        row["runs"] += 1
        row[run["verdict"]] += 1
        row["ram_info"] = run["settings"]["ram_info"] or row["ram_info"]
        row["last_verdict"], row["last_reason"] = run["verdict"], run["reason"]
        row["last_analysis"] = run["failures"]["analysis"] if run["failures"] else None
        row["last_time"] = run["last_cycle_time"]
        row["last_log"], row["last_index"] = path, run["index"]

    def list(self):
        return list(self.rows.values())


def header():
    return {"format": FORMAT, "version": VERSION}


def limits(phones):
    return {"words_kept": MAX_WORDS, "phones_kept": MAX_PHONES, "phones_not_listed": phones.unlisted}
