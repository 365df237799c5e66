#!/usr/bin/env python3
"""Draws the plugin's icon, oxel.png: a head wearing the tracker, under its
signal, on a rounded square. 64x64, 8-bit RGBA, with a transparent margin so
that nothing is cut at the canvas edge. Plain Python, no imaging library:
each pixel averages 8x8 samples of the shapes below. Run from anywhere;
rewrites oxel.png beside this script."""
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 8

BACKGROUND = (31, 78, 121)
WHITE = (255, 255, 255)
ORANGE = (255, 159, 28)
SIGNAL = (159, 211, 255)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return left <= x <= right and top <= y <= bottom and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_arc(x, y, cx, cy, r, width, from_deg, to_deg):
    """A stroke of the given width along a circle, between two angles
    measured anticlockwise from the right, with round ends."""
    dx, dy = x - cx, cy - y  # y grows downwards in the image
    angle = math.degrees(math.atan2(dy, dx))
    if from_deg <= angle <= to_deg and abs(math.hypot(dx, dy) - r) <= width / 2:
        return True
    for end in (from_deg, to_deg):
        ex = cx + r * math.cos(math.radians(end))
        ey = cy - r * math.sin(math.radians(end))
        if in_circle(x, y, ex, ey, width / 2):
            return True
    return False


# The canvas is 0..64; the background keeps two pixels clear on every side
# and every other shape lies inside the background.
def colour_at(x, y):
    if not in_rounded_rect(x, y, 2, 2, 62, 62, 12):
        return None
    if in_rounded_rect(x, y, 13, 46, 51, 80, 13):  # shoulders, cut by the square
        return WHITE
    if in_circle(x, y, 32, 32, 10):  # head
        return WHITE
    if in_rounded_rect(x, y, 27, 15, 37, 21, 1.5):  # the tracker on top
        return ORANGE
    if in_arc(x, y, 32, 32, 13, 3.5, 25, 155):  # headband
        return ORANGE
    if in_arc(x, y, 32, 20.5, 8, 2.5, 48, 132) or in_arc(x, y, 32, 20.5, 13.5, 2.5, 52, 128):  # signal
        return SIGNAL
    return BACKGROUND


def pixel(px, py):
    r = g = b = covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c:
                r, g, b, covered = r + c[0], g + c[1], b + c[2], covered + 1
    if not covered:
        return (0, 0, 0, 0)
    alpha = round(255 * covered / SAMPLES ** 2)
    return (round(r / covered), round(g / covered), round(b / covered), alpha)


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "oxel.png")
with open(out, "wb") as f:
    f.write(png(rows))
print(f"wrote {out}")
