"""The console lines the tools read (the program's standard output, which
is not the log: some lines differ from the log's)."""
import re

# A start-up line: the program got as far as opening its log.
PAGE_SIZE = "PAGE_SIZE="
# Every row the program draws is echoed: "printing cycle: 1 of 2  errors:0".
PRINTED = "printing "
# The status page's cycle row: cycles done, of (absent without a limit; a
# timed run shows its time left there, "left 29:55"), errors.
CYCLE_ROW = re.compile(r"cycle: (\d+)(?: of (\d+)| left \d+:\d\d)?\s+errors:(-?\d+)")
# A slot's announcement as the console has it: no blank before ",Roundup",
# which the log's (lines.SLOT) has. Groups: slot, physical and virtual
# address as allocated, then rounded up to the page ("0x0x1a2b").
SLOT = re.compile(r"Slot 0x(\d+) Allocated=0x(\S+) \(virt 0x(\S+)\),Roundup to=0x0x([0-9a-f]+) "
                  r"\(virt 0x0x([0-9a-f]+)\)")
# The end of one slot's pass.
PASS_DONE = "Pass mem test"


def last_cycle_row(console):
    """(cycles done, of, errors) from the last cycle row on the console
    ("printing cycle: 1 of 2  errors:0"; of is 0 without a limit and for a
    timed run), or None."""
    found = None
    for found in CYCLE_ROW.finditer(console):
        pass
    if not found:
        return None
    return int(found.group(1)), int(found.group(2)) if found.group(2) else 0, int(found.group(3))
