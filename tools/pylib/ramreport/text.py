"""The text summary on standard output, from the report's facts."""
from ramlog.lines import minutes

from .facts import KIND_TEXT, plural


def khz_range(c):
    if not c:
        return None
    return f"{c['scaling_min_khz']}-{c['scaling_max_khz']} kHz (cur {c['scaling_cur_khz']})"


def run_lines(run):
    s = run["settings"]
    out = [f"run {run['index']} (lines {run['first_line']}-{run['last_line']}): {run['verdict']}: {run['reason']}"]
    if run["build"] is not None:
        cycles = plural(run["requested_cycles"], "cycle") if run["requested_cycles"] else "cycles until stopped"
        if "budget_s" in run:
            cycles = f"cycles for {minutes(run['budget_s'])}, then to the end of the cycle"
        slots = f"at most {plural(run['slot_limit'], 'slot')}" if run["slot_limit"] else "no slot limit"
        mode = f", {run['mode']} mode" if "mode" in run else ""
        out.append(f"  asked:    {cycles}, {slots}{mode}; page {run['page_size']} bytes, RAM {run['ram_mb']} MB, "
                   f"build {run['build']}")
    phone = [run["serial"] or "no serial number", s["ram_info"] or "no RAM info"]
    if s["cpu_present"]:
        phone.append(f"cores {s['cpu_present']} present")
    if s["cpuinfo"]["hardware"]:
        phone.append(s["cpuinfo"]["hardware"])
    out.append("  phone:    " + ", ".join(phone))
    clocks = [f"{name} {khz_range(s[name])}" for name in ("cpu0", "cpu4") if s[name]]
    if run["clocks"]:
        clocks.append(f"last cycle {run['clocks']}, online {run['online']}")
    if clocks:
        out.append("  cpus:     " + "; ".join(clocks))
    if run["cycle_lines"]:
        out.append(f"  run:      {run['memory_mb']} MB in {run['slots']} slot(s), {run['cycle_lines']} cycle line(s) "
                   f"from {run['first_cycle_time']} (cycle 0) to {run['last_cycle_time']} (cycle {run['last_cycle']}), "
                   f"errcnt {run['errcnt']}")
    elif run["banner"] is None:
        out.append("  run:      no test pass (no banner)" + "".join(f"; {m}" for m in run["messages"]))
    if run.get("battery_missing"):
        out.append("  power:    no battery (every cycle line: B=0%,0.0C,0.000v)")
    out.append(f"  ended:    {run['ending']['text']}")
    for line in run.get("property_tool_failed") or []:
        out.append(f"  thermal:  {line}: the phone may be left without its thermal service")
    for what in run.get("result_problems") or []:
        out.append(f"  result:   the result line disagrees with its run: {what}")
    if run["result_agrees"] is False and run["result"] and run["log_verdict"] != run["result"]["verdict"]:
        out.append(f"  result:   the program's result line and the log's lines disagree (the log alone: "
                   f"{run['log_verdict']}); the worse is taken")
    if run["log_write_failed"]:
        out.append(f"  log:      {run['log_write_failed']}: lines of this run may be missing")
    if run["log_limit_reached"]:
        out.append("  log:      Log limit reached: later failure lines of this run are not logged, "
                   "failure counts are lower bounds")
    f = run["failures"]
    if f:
        out += failure_lines(f)
    if run["unreadable_lines"]:
        out.append(f"  unread:   {run['unreadable_lines']} line(s) could not be read"
                   + (f", {run['malformed_lines']} of them start like a failure report, cycle, start, result "
                      "or interruption line" if run["malformed_lines"] else ""))
    return out


def failure_lines(f):
    out = [f"  failures: {f['reports']} report(s)"
           + (f", {f['bounded_more']} of them counted by {f['bounded_summary_lines']} summary line(s)"
              if f["bounded_summary_lines"] else "")]
    for label, kinds in f["by_test"].items():
        out.append(f"    {label}: " + ", ".join(f"{KIND_TEXT[k]} {n}" for k, n in kinds.items()))
    more = "" if f["distinct_words_complete"] else " (table full: at least)"
    out.append(f"  words:    {f['distinct_words']}{more} distinct failing word(s), {f['distinct_phys']} physical "
               f"address(es), {f['without_phys']} report(s) without one (0x(nil))")
    for w in f["words"][:8]:
        where = f"phys {w['phys'] or '(nil)'} (virt {w['virt']}"
        where += f", slot {w['slot']} word {w['word']})" if w["slot"] is not None else ")"
        bits = f", bits {','.join(map(str, w['bits']))}" if w["bits"] else ""
        out.append(f"    {where}: {w['reports']} report(s){bits}")
    b = f["bits"]
    if b["compared"]:
        failed = ", ".join(f"{k}:{v}" for k, v in sorted(b["failed"].items(), key=lambda kv: (-kv[1], int(kv[0])))[:12])
        out.append(f"  bits:     over {b['compared']} compared report(s), bit:count {failed}")
        if b["single_bit"] is not None:
            hi, lo = b["read_high"].get(str(b["single_bit"]), 0), b["read_low"].get(str(b["single_bit"]), 0)
            out.append(f"            only bit {b['single_bit']}, in every report (read 1 for 0: {hi}, 0 for 1: {lo})")
    a = f["address_bits"]
    if a:
        out.append(f"  address:  bits shared by every failing word: ones {a['shared_ones']}, zeros {a['shared_zeros']} "
                   f"(of {a['width']} bits); varying {a['varying']}"
                   + ("" if a["frames_known"] else "; page offsets only, no frame numbers"))
    for r in f["address_bus"]:
        where = f" (slot {r['slot']} word {r['word']})" if r["slot"] is not None else ""
        out.append(f"  bus:      ramcheckAddressBus {r['kind'].replace('_', ' ')} at phys {r['phys'] or '(nil)'} "
                   f"virt {r['virt']}{where}")
    out.append(f"  analysis: {f['analysis']}")
    return out


def log_head(path):
    return [f"log: {path}"]


def log_tail(log):
    """After a log's runs: what was read."""
    out = [f"  read:     {log['lines']} lines, {log['unreadable_lines']} unreadable"
           + (f" ({log['malformed_lines']} malformed)" if log["malformed_lines"] else "")
           + (", ends mid-line" if log["ends_mid_line"] else "")]
    if log["note"]:
        out.append(f"  {log['note']}")
    return out


def phone_table(rows):
    head = ("phone", "runs", "pass", "fail", "incomplete", "latest run")
    body = [(r["serial"], str(r["runs"]), str(r["PASS"]), str(r["FAIL"]), str(r["INCOMPLETE"]),
             f"{r['last_verdict']}: {r['last_reason']}") for r in rows]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head) - 1)]
    fmt = "  ".join(f"{{:{w}}}" for w in widths) + "  {}"
    return ["phones:", "  " + fmt.format(*head)] + ["  " + fmt.format(*row) for row in body]


def tail(phones, logs, charts):
    out = phone_table(phones) if logs > 1 and phones else []
    for c in charts:
        out.append(f"chart: {c['path']} ({len(c['series'])} series)")
    return out


def brief(path, run):
    """One line per run, tab-separated: the log's path, the run's number,
    the serial number ("-" without one), the verdict, the reason, the
    analysis ("-" without failures). Tabs and line breaks in any field
    (the log's own text reaches the reason) become blanks."""
    analysis = run["failures"]["analysis"] if run["failures"] else "-"
    return "\t".join((_field(path), str(run["index"]), _field(run["serial"] or "-"), run["verdict"],
                      _field(run["reason"]), _field(analysis)))


def brief_note(path, log):
    """The line of a log without runs: not a test log, or unreadable."""
    return "\t".join((_field(path), "-", "-", "INCOMPLETE", _field(log["note"]), "-"))


def _field(text):
    return " ".join(text.split("\t")).replace("\n", " ").replace("\r", " ")
