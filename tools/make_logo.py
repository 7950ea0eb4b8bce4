#!/usr/bin/env python3
"""Draws the Dunmoor logo (two waveforms meeting in a ring) as resources/logo.png.

128 x 128 pixels, so that it stays sharp on a display scaled by two (the window draws it at
36 x 36 points). Each pixel is sampled 4 x 4 times for smooth edges. Pure standard library, so
the resource can be remade on any machine: python3 tools/make_logo.py [output.png]"""
import math, struct, sys, zlib

SIZE = 128
SUB = 4                       # samples per pixel along each axis
scale = SIZE / 64.0           # the drawing is designed on a 64-unit grid

accent = (0x35, 0xd0, 0xb0)   # the window's accent
warm = (0xff, 0xa5, 0x3a)     # the window's warning colour: the wave still to be aligned


def wave(x, phase):
    """Height of a wave under a cosine envelope, in grid units; x from -24 to 24."""
    envelope = math.cos(x / 24 * math.pi / 2)
    return -9 * envelope * math.sin(x / 24 * 2 * math.pi + phase)


def sample(px, py):
    """Colour and coverage (0 or 1) of one point of the drawing, in grid units from the centre."""
    r = math.hypot(px, py)
    if abs(r - 28.5) < 1.8:
        return accent, 1.0
    if abs(px) < 24:
        # Distance to each curve, measured vertically but corrected for the slope.
        for colour, phase in ((accent, 0.0), (warm, 0.6)):
            y = wave(px, phase)
            slope = (wave(px + 0.01, phase) - wave(px - 0.01, phase)) / 0.02
            if abs(py - y) / math.sqrt(1 + slope * slope) < 1.5:
                return colour, 1.0
    return None, 0.0


rows = []
for y in range(SIZE):
    row = bytearray([0])          # PNG filter type 0 for every row
    for x in range(SIZE):
        r = g = b = a = 0.0
        for sy in range(SUB):
            for sx in range(SUB):
                px = ((x + (sx + 0.5) / SUB) - SIZE / 2) / scale
                py = ((y + (sy + 0.5) / SUB) - SIZE / 2) / scale
                colour, cover = sample(px, py)
                if cover:
                    r += colour[0]; g += colour[1]; b += colour[2]; a += 1
        n = SUB * SUB
        if a:
            # Straight (not premultiplied) alpha, as PNG stores it.
            row += bytes((int(round(r / a)), int(round(g / a)), int(round(b / a)), int(round(a / n * 255))))
        else:
            row += bytes((0, 0, 0, 0))
    rows.append(bytes(row))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
out = sys.argv[1] if len(sys.argv) > 1 else "resources/logo.png"
with open(out, "wb") as f:
    f.write(png)
