#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as Setup.ico.

A rounded tile with a tray and an arrow leaving it upwards: something is taken
out. Drawn from shapes with 4x4 supersampling at 16, 32 and 48 pixels, 32-bit
colour with alpha. Run it again after changing the picture and check in both.

Usage: make_icon.py [OUTPUT]   (default: Setup.ico next to this script)
"""
import os
import struct
import sys

TILE = (0x2E, 0x5E, 0x8C)      # deep blue
GLYPH = (0xFF, 0xFF, 0xFF)
ARROW = (0xF2, 0xA1, 0x2C)     # amber
SAMPLES = 4


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_tray(x, y):
    # An open box: floor and two walls, in unit coordinates (y grows down).
    floor = 0.70 <= y <= 0.80 and 0.22 <= x <= 0.78
    left = 0.50 <= y <= 0.80 and 0.22 <= x <= 0.32
    right = 0.50 <= y <= 0.80 and 0.68 <= x <= 0.78
    return floor or left or right


def in_arrow(x, y):
    shaft = 0.38 <= y <= 0.64 and 0.44 <= x <= 0.56
    # Head: a triangle with its tip at (0.5, 0.14) and base at y = 0.40.
    head = 0.14 <= y <= 0.40 and abs(x - 0.5) <= (y - 0.14) / 0.26 * 0.22
    return shaft or head


def colour_at(x, y):
    """Colour and coverage of one sample point in unit coordinates."""
    if not in_rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.18):
        return None
    if in_arrow(x, y):
        return ARROW
    if in_tray(x, y):
        return GLYPH
    return TILE


def render(size):
    """Rows of (b, g, r, a), top row first."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += c[i]
            if covered:
                r, g, b = (round(v / covered) for v in acc)
                row.append((b, g, r, round(255 * covered / n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def icon_image(size):
    """One icon image: BITMAPINFOHEADER, bottom-up BGRA pixels, AND mask."""
    rows = render(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes(c for px in row for c in px) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + pixels + bytes(mask)


def icon_file(sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b''.join(images)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), 'Setup.ico')
    with open(out, 'wb') as f:
        f.write(icon_file([16, 32, 48]))


if __name__ == '__main__':
    main()
