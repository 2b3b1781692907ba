"""Reads the text back out of a frame: the status page is drawn with the
program's own 8x8 font magnified into fixed cells, so every cell maps back to
one character. The font comes from the program's source, so this reader
follows the font wherever it changes."""
import os
import re

FONT_SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "ramcheck_mode", "display", "font_8x8.cpp")
_glyphs = None


def glyphs():
    """bitmap (8 bytes) -> character, from the picture table of the font."""
    global _glyphs
    if _glyphs is None:
        with open(FONT_SOURCE) as f:
            rows = re.findall(r'"([.# ]{71})"', f.read())
        table = {}
        for code in range(32, 128):
            g = code - 32
            band, pos = divmod(g, 8)
            bits = tuple(int(rows[band * 8 + r][pos * 9:pos * 9 + 8].replace(".", "0").replace("#", "1"), 2)
                         for r in range(8))
            table.setdefault(bits, chr(code) if code < 127 else "\u2588")
        _glyphs = table
    return _glyphs


def geometry(line_length, bytes_per_pixel):
    width = line_length // bytes_per_pixel
    xr, yr = (2, 3) if width <= 1024 else (4, 6)
    return width, xr, yr


def decode(data, height, bytes_per_pixel, line_length):
    """Text rows of one screen image (line_length bytes per line)."""
    width, xr, yr = geometry(line_length, bytes_per_pixel)
    cw, ch = 8 * xr, 8 * yr
    table = glyphs()

    def lit(x, y):
        o = y * line_length + x * bytes_per_pixel
        px = data[o:o + bytes_per_pixel]
        if bytes_per_pixel == 4:  # the top byte is always 0xFF
            return px[0] | px[1] | px[2]
        return px[0] | px[1]

    rows = []
    for row in range(height // ch):
        chars = []
        for col in range(width // cw):
            x0, y0 = col * cw + xr // 2, row * ch + yr // 2
            bits = tuple(sum(0x80 >> k for k in range(8) if lit(x0 + k * xr, y0 + r * yr))
                         for r in range(8))
            chars.append(table.get(bits, "?"))
        rows.append("".join(chars).rstrip())
    return rows
