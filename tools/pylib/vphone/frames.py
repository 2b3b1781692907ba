"""The screen: the framebuffer preload library of tools/fakefb answers the
program's "/dev/graphics/fb0" with a screen of the chosen size and depth and
records the frames it presents; after the run the chosen ones become PNGs."""
import os
import re
import struct
import subprocess

from . import screentext

HEADER = struct.Struct("<8s8I")  # tools/fakefb/frame_file.h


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


def fb_dir(out):
    return os.path.join(out, "fb")


def record_setting(selection):
    """FAKEFB_RECORD for a selection; "last" needs only latest.frame."""
    kind = selection[0]
    if kind == "all":
        return "all"
    if kind == "every":
        return f"every:{selection[1]}"
    if kind == "list":
        return ",".join(map(str, selection[1:]))
    return "none"


def environment(out, cfg, library):
    """The variables that give the program its screen: the preload library
    and the panel; frames go to OUT/fb (bound into the sandbox)."""
    w, h, bpp = cfg["screen"]
    os.makedirs(fb_dir(out), exist_ok=True)
    return {"PHONE_PRELOAD": library, "FAKEFB_DIR": fb_dir(out), "FAKEFB_WIDTH": str(w),
            "FAKEFB_HEIGHT": str(h), "FAKEFB_BPP": str(bpp),
            "FAKEFB_RECORD": record_setting(cfg["frames"])}


def read_frame(path):
    """(header fields, pixel bytes) of a frame file of the fake framebuffer."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER.size or data[:8] != b"FAKEFB1\n":
        raise ValueError(f"{path}: not a frame file")
    fields = dict(zip(("frame", "xres", "yres", "bpp", "line_length", "yoffset"),
                      HEADER.unpack_from(data)[1:7]))
    return fields, data[HEADER.size:HEADER.size + fields["yres"] * fields["line_length"]]


def frame_text(path):
    h, pixels = read_frame(path)
    return screentext.decode(pixels, h["yres"], h["bpp"] // 8, h["line_length"])


def presented(out):
    try:
        with open(os.path.join(fb_dir(out), "state")) as f:
            for line in f:
                key, _, value = line.partition(" ")
                if key == "frames":
                    return int(value)
    except (OSError, ValueError):
        pass
    return 0


def collect(out, cfg, png_tool):
    """PNGs of the chosen frames in OUT/frames, the last frame's text as
    OUT/frames/last.txt; the framebuffer memory file is dropped."""
    fb = fb_dir(out)
    count = presented(out)
    dest = os.path.join(out, "frames")
    os.makedirs(dest, exist_ok=True)
    sources = {}
    for n in chosen(cfg["frames"], count):
        raw = os.path.join(fb, f"frame-{n:06d}.frame")
        if os.path.exists(raw):
            sources[n] = raw
    latest = os.path.join(fb, "latest.frame")
    if cfg["frames"][0] != "none" and count and os.path.exists(latest):
        sources.setdefault(count, latest)  # the last frame is always kept
    saved, failed = [], 0
    for n in sorted(sources):
        png = os.path.join(dest, f"frame-{n:04d}.png")
        if subprocess.run([png_tool, sources[n], png], stdout=subprocess.DEVNULL).returncode == 0:
            saved.append(png)
        else:
            failed += 1
    result = {"count": count, "png": saved}
    if os.path.exists(latest):
        text = "\n".join(frame_text(latest)).rstrip() + "\n"
        result["last_text"] = os.path.join(dest, "last.txt")
        with open(result["last_text"], "w") as f:
            f.write(text)
    if failed:
        result["note"] = f"{failed} frame(s) could not be converted"
    for name in os.listdir(fb):
        if name.startswith("frame-") or name == "fb0.mem":
            os.unlink(os.path.join(fb, name))
    return result


def last_frame_text(out):
    """The text of the last presented frame of a finished run."""
    with open(os.path.join(out, "frames", "last.txt")) as f:
        return f.read()
