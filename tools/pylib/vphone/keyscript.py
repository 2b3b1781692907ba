"""The key script: what the operator does, as text.

    vol-down; vol-down; power        press and release a key
    hold power 3s                    keep a key down for a while
    wait 2s / wait 500ms             pause
    wait-for Running the test!       pause until the console shows the text
                                     (every drawn row is echoed there), after
                                     the point the previous wait-for matched
    signal TERM                      send a signal to the program
    # a comment

Commands are separated by new lines or ';'.
"""
import re
import signal

KEYS = {"power": 116, "vol-up": 115, "vol-down": 114}  # KEY_POWER, KEY_VOLUMEUP, KEY_VOLUMEDOWN
PRESS_MS = 80


class ScriptError(ValueError):
    pass


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)", text.strip())
    if not m:
        raise ScriptError(f"not a duration: {text!r} (use 2s or 500ms)")
    value = float(m.group(1))
    return value / 1000.0 if m.group(2) == "ms" else value


def parse(text):
    """Returns the commands as lists: ["press", key, seconds held],
    ["wait", seconds], ["wait-for", text], ["signal", number]."""
    commands = []
    for raw in re.split(r"[\n;]", text):
        line = raw.split("#", 1)[0].strip() if not raw.strip().startswith("wait-for") else raw.strip()
        if not line:
            continue
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        if word in KEYS and not rest:
            commands.append(["press", word, PRESS_MS / 1000.0])
        elif word == "hold":
            key, _, duration = rest.partition(" ")
            if key not in KEYS:
                raise ScriptError(f"unknown key {key!r} (keys: {', '.join(KEYS)})")
            commands.append(["press", key, parse_duration(duration)])
        elif word == "wait":
            commands.append(["wait", parse_duration(rest)])
        elif word == "wait-for":
            if not rest:
                raise ScriptError("wait-for needs a text")
            commands.append(["wait-for", rest])
        elif word == "signal":
            name = rest.upper()
            name = name if name.startswith("SIG") else "SIG" + name
            if not hasattr(signal, name):
                raise ScriptError(f"unknown signal {rest!r}")
            commands.append(["signal", int(getattr(signal, name))])
        else:
            raise ScriptError(f"unknown command {line!r}")
    return commands
