#!/usr/bin/env python3
"""Draws the program's built-in images (logo and generic icons) as PNG files.

The artwork is simple geometry so that it can be regenerated here without
any image tools: python3 scripts/make_images.py resources/
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(path, size, shader, samples=3):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    u = (x + (sx + 0.5) / samples) / size
                    v = (y + (sy + 0.5) / samples) / size
                    r, g, b, a = shader(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            a = acc[3] / n
            if a > 0:
                px = [acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a]
            else:
                px = [0, 0, 0, 0]
            row += bytes(max(0, min(255, round(c * 255))) for c in px)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


def rounded_square(u, v, radius=0.22, inset=0.04):
    dx = max(abs(u - 0.5) - (0.5 - inset - radius), 0)
    dy = max(abs(v - 0.5) - (0.5 - inset - radius), 0)
    return math.hypot(dx, dy) <= radius


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def logo(u, v):
    if not rounded_square(u, v):
        return (0, 0, 0, 0)
    # A "V" in dark ink on the amber square.
    d = min(segment_distance(u, v, 0.28, 0.27, 0.5, 0.74), segment_distance(u, v, 0.72, 0.27, 0.5, 0.74))
    if d < 0.075:
        return (0.08, 0.08, 0.08, 1)
    t = v
    return (0.902 - 0.05 * t, 0.718 - 0.08 * t, 0.176, 1)


def generic_app(u, v):
    if not rounded_square(u, v, 0.2, 0.06):
        return (0, 0, 0, 0)
    # Three stacked bars on slate: a neutral stand-in for any application.
    for top in (0.3, 0.46, 0.62):
        if top <= v <= top + 0.08 and 0.26 <= u <= 0.74:
            return (0.94, 0.94, 0.94, 1)
    return (0.24, 0.26, 0.31, 1)


def placeholder(u, v):
    if not rounded_square(u, v, 0.2, 0.06):
        return (0, 0, 0, 0)
    # Dark grey square with a thin light grey ring: an application without an icon.
    if abs(math.hypot(u - 0.5, v - 0.5) - 0.16) < 0.018:
        return (0.78, 0.78, 0.80, 1)
    return (0.2, 0.2, 0.21, 1)


def app_icon(colour, mark):
    """A coloured rounded square with a light mark; `mark(u, v)` says where the mark is."""
    def shader(u, v):
        if not rounded_square(u, v, 0.2, 0.06):
            return (0, 0, 0, 0)
        if mark(u, v):
            return (0.96, 0.96, 0.96, 1)
        return colour
    return shader


# The maker's own applications, each a distinct shape on its own colour.
BUILTIN_ICONS = {
    "depot": app_icon((0.16, 0.45, 0.75, 1),  # a box
                      lambda u, v: 0.3 <= u <= 0.7 and 0.34 <= v <= 0.7 and not (0.36 <= u <= 0.64 and 0.44 <= v <= 0.64)),
    "ferry": app_icon((0.12, 0.6, 0.55, 1),  # a hull under a wave line
                      lambda u, v: (0.56 <= v <= 0.66 and abs(u - 0.5) <= 0.26 - (v - 0.56)) or abs(v - 0.42 - 0.04 * math.sin(u * 12)) < 0.03 and 0.26 <= u <= 0.74),
    "splice": app_icon((0.7, 0.28, 0.5, 1),  # two crossing bars
                       lambda u, v: 0.28 <= u <= 0.72 and 0.28 <= v <= 0.72 and (abs(u - v) < 0.05 or abs(u + v - 1) < 0.05)),
    "lens-pro": app_icon((0.85, 0.45, 0.15, 1),  # a filled lens
                         lambda u, v: math.hypot(u - 0.5, v - 0.5) < 0.22),
    "lens-lite": app_icon((0.55, 0.6, 0.2, 1),  # an open lens
                          lambda u, v: abs(math.hypot(u - 0.5, v - 0.5) - 0.2) < 0.035),
}


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "resources")
    out.mkdir(parents=True, exist_ok=True)
    png(out / "logo-1024.png", 1024, logo, samples=1)
    png(out / "logo-96.png", 96, logo)
    png(out / "generic-app.png", 128, generic_app)
    (out / "icons").mkdir(exist_ok=True)
    png(out / "icons" / "placeholder.png", 128, placeholder)
    for name, shader in BUILTIN_ICONS.items():
        png(out / "icons" / f"{name}.png", 128, shader)


if __name__ == "__main__":
    main()
