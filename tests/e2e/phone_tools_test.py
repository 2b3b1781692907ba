#!/usr/bin/env python3
"""The virtual phone's own logic that a wrong run would not show plainly:
key scripts, the online list the fake kernel keeps, the frame choice and
reading text back from pixels."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools", "phone"))

from vphone import devices, frames, keyscript, screentext  # noqa: E402


class KeyScript(unittest.TestCase):
    def test_commands(self):
        script = "vol-down; hold power 1.5s\nwait 250ms # pause\nwait-for cycle: 1  errors:;signal term"
        self.assertEqual(keyscript.parse(script), [
            ["press", "vol-down", 0.08], ["press", "power", 1.5], ["wait", 0.25],
            ["wait-for", "cycle: 1  errors:"], ["signal", 15]])

    def test_errors(self):
        for bad in ("volume-up", "hold menu 1s", "wait 2", "wait-for", "signal NOPE", "power now"):
            with self.subTest(bad=bad), self.assertRaises(keyscript.ScriptError):
                keyscript.parse(bad)


class FakeKernel(unittest.TestCase):
    def test_online_list(self):
        cases = [([True], "0"), ([True, True, True, True], "0-3"),
                 ([True, False, True, True, False, True], "0,2-3,5"), ([False, False], "")]
        for flags, text in cases:
            with self.subTest(flags=flags):
                self.assertEqual(devices.online_list(flags), text)


class FrameChoice(unittest.TestCase):
    def test_chosen(self):
        cases = [("all", 3, [1, 2, 3]), ("last", 5, [5]), ("last", 0, []), ("none", 4, []),
                 ("every:3", 7, [1, 4, 7]), ("every:3", 8, [1, 4, 7, 8]), ("9,2,5", 6, [2, 5])]
        for text, count, want in cases:
            with self.subTest(text=text, count=count):
                self.assertEqual(frames.chosen(frames.parse_selection(text), count), want)


class ScreenText(unittest.TestCase):
    def render(self, text, bpp, width):
        """Draws TEXT in row 0 as the program does: font pixels magnified
        2x3 (narrow screens), RGB565 or 0xFF-topped 32-bit words."""
        font = {v: k for k, v in screentext.glyphs().items()}
        _, xr, yr = screentext.geometry(width * bpp, bpp)
        line = width * bpp
        data = bytearray(line * 8 * yr)
        if bpp == 4:
            data[3::4] = b"\xff" * (len(data) // 4)
        for col, ch in enumerate(text):
            for r, bits in enumerate(font[ch]):
                for k in range(8):
                    if bits & (0x80 >> k):
                        for y in range(r * yr, (r + 1) * yr):
                            for x in range(col * 8 * xr + k * xr, col * 8 * xr + (k + 1) * xr):
                                o = y * line + x * bpp
                                data[o:o + bpp] = (b"\x84\xef\x00\xff" if bpp == 4 else b"\x70\x07")
        return bytes(data)

    def test_reads_back(self):
        text = "cycle: 2 of 2  errors:0"
        for bpp in (2, 4):
            with self.subTest(bpp=bpp):
                rows = screentext.decode(self.render(text, bpp, 400), 24, bpp, 400 * bpp)
                self.assertEqual(rows, [text])


if __name__ == "__main__":
    unittest.main()
