"""Text from a phone (its serial, model, adb's answers) or from a log,
made safe for where the station writes it: a terminal, the page, XML and
a spreadsheet. What reaches a terminal or a file for people holds no
control character: each one is shown as its escape (`\\x1b`), so that
nothing can move the cursor, retitle the window or hide a line."""
import re

# C0 and C1 controls, DEL, and the bidirectional overrides that reorder
# what is shown; a tab too (it breaks a table's columns).
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\ufffe\uffff]")
# A spreadsheet takes a cell that starts so for a formula.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def _escape(m):
    c = ord(m.group(0))
    return f"\\x{c:02x}" if c < 0x100 else f"\\u{c:04x}"


def printable(text):
    """TEXT with every control character as its escape; None stays None."""
    if text is None:
        return None
    text = str(text)
    return CONTROL.sub(_escape, text) if CONTROL.search(text) else text


def spreadsheet_cell(value):
    """A CSV cell that a spreadsheet shows as text: a field starting like a
    formula gets a leading apostrophe (what spreadsheet tools take for "this
    is text"); numbers stay numbers."""
    if not isinstance(value, str):
        return value
    if value.startswith(FORMULA_START):
        value = "'" + value
    return printable(value)
