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


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "resources")
    out.mkdir(parents=True, exist_ok=True)
    png(out / "logo-1024.png", 1024, logo, samples=1)
    png(out / "logo-96.png", 96, logo)
    png(out / "icons" / "generic.png" if (out / "icons").is_dir() else out / "generic-app.png", 128, generic_app)


if __name__ == "__main__":
    main()
