"""Who a phone is. At the station a phone is who the station talked to:
adb's serial (or the emulated phone's). The serial number its log states
(ro.boot.serialno of the settings dump) is kept beside it and shown, since
boards leave it at a default that many phones share, and a network phone's
adb serial is its address. An imported log talks to no phone: its identity
is the --serial given, else the log's serial, which must then be neither a
board default nor the log serial of another phone."""
import re

# Serial numbers that boards and build trees leave unset at: never one phone's.
BOARD_DEFAULTS = {"0123456789ABCDEF", "0123456789abcdef", "0123456789", "1234567890ABCDEF", "1234567890abcdef",
                  "1234567890", "ABCDEF0123456789", "0123456789ABCDE", "unknown", "null", "none", "default",
                  "serial", "serialno", "android"}


def board_default(serial):
    """Is SERIAL one that boards default to (one of BOARD_DEFAULTS, or one
    character repeated: 0000000000000000, FFFFFFFF)?"""
    s = (serial or "").strip()
    return s.lower() in {d.lower() for d in BOARD_DEFAULTS} or bool(re.fullmatch(r"(.)\1*", s))


def import_identity(log_serial, given, holders):
    """(phone, None) or (None, why the log's runs need --serial) for an
    imported log. GIVEN: --serial; HOLDERS(serial): the phones whose runs
    state that log serial."""
    if given:
        return given, None
    if not log_serial:
        return None, "without a serial number"
    if board_default(log_serial):
        return None, f"with the board default serial {log_serial}"
    others = sorted(set(holders(log_serial)) - {log_serial})
    if others:
        return None, f"with serial {log_serial}, which the logs of {', '.join(others)} state"
    return log_serial, None


def flags(phone, log_serials, holders):
    """What `show` and the page flag about a phone: a log serial that is not
    the phone's, one that is a board default, one that other phones' logs
    state too. LOG_SERIALS: the log serials of the phone's runs;
    HOLDERS: {log serial: phones}."""
    out = []
    for s in sorted(x for x in set(log_serials) if x):
        if board_default(s):
            out.append(f"log serial {s} is a board default")
        elif s != phone:
            out.append(f"log states serial {s}")
        others = sorted(set(holders.get(s, ())) - {phone})
        if others:
            out.append(f"log serial {s} also on {', '.join(others)}")
    return "; ".join(out)
