"""The screen: the framebuffer preload library of tools/fakefb answers the
program's "/dev/graphics/fb0" with a screen of the chosen size and depth and
records the frames it presents; after the run the chosen ones become PNGs."""
import os
import re


def parse_selection(text):
    """all, last, none, every:N, or a list of frame numbers (from 1)."""
    t = text.strip().lower()
    if t in ("all", "last", "none"):
        return [t]
    m = re.fullmatch(r"every:(\d+)", t)
    if m and int(m.group(1)) > 0:
        return ["every", int(m.group(1))]
    if re.fullmatch(r"\d+(,\d+)*", t):
        return ["list"] + sorted({int(x) for x in t.split(",")})
    raise ValueError(f"--frames wants all, last, none, every:N or 1,5,9; not {text!r}")


def chosen(selection, count):
    """Frame numbers (1-based) to save out of COUNT recorded."""
    kind = selection[0]
    if kind == "all":
        return list(range(1, count + 1))
    if kind == "last":
        return [count] if count else []
    if kind == "every":
        picks = list(range(1, count + 1, selection[1]))
        return picks + [count] if count and picks[-1] != count else picks
    if kind == "list":
        return [n for n in selection[1:] if 1 <= n <= count]
    return []


def environment(out, cfg):
    return {}


def collect(out, cfg):
    return {"count": 0, "png": [], "note": "frames: the framebuffer library has not landed yet"}
