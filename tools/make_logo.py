#!/usr/bin/env python3
"""Draws the Dunmoor logo (two waveforms meeting in a ring) as resources/logo.png.

Pure standard library, so the resource can be remade on any machine."""
import math, struct, sys, zlib

W = H = 64
accent = (0x35, 0xd0, 0xb0)
warm = (0xff, 0xa5, 0x3a)

def coverage(d, width):
    return max(0.0, min(1.0, width - abs(d) + 0.5))

pixels = []
for y in range(H):
    row = []
    for x in range(W):
        cx, cy = x + 0.5 - W / 2, y + 0.5 - H / 2
        r = math.hypot(cx, cy)
        ring = coverage(r - 28.5, 1.6)
        a = b = 0.0
        if abs(cx) < 24:
            envelope = math.cos(cx / 24 * math.pi / 2)
            wa = -9 * envelope * math.sin(cx / 24 * 2 * math.pi)
            wb = -9 * envelope * math.sin(cx / 24 * 2 * math.pi + 0.6)
            a = coverage(cy - wa, 1.4)
            b = coverage(cy - wb, 1.4)
        colour, alpha = accent, ring
        if b > alpha:
            colour, alpha = warm, b
        if a > alpha:
            colour, alpha = accent, a
        row.append((*colour, int(round(alpha * 255))))
    pixels.append(row)

raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
out = sys.argv[1] if len(sys.argv) > 1 else "resources/logo.png"
open(out, "wb").write(png)
