#!/usr/bin/env python3
"""Writes the sample world's scene map files: map_1.bin and map_2.bin.

    make_maps.py OUTPUT_DIR

A map file is a 36-byte header and one 4-byte cell per square, row after row
(cell (x, y) at index x + y * width), all little-endian:

    offset  field        value here
    0       token        0x0070616D ("map" and a zero byte)
    4       update       0 (not checked)
    8       version      1
    12      id           the map id (the server uses the id it loads for)
    16      width        64   (below 512)
    20      height       64   (below 512)
    24..35  tile fields  0    (not used by the server)

    cell byte 0: walk level in the low 4 bits (0 = blocked, 1..15), cover in
    the high 4 bits; bytes 1-2: ground height (u16); byte 3: reserved.

A step may climb at most one walk level (more only where path search allows
it), so levels make hills and walls. Map 1 is a meadow with a pond; map 2 is a
walled yard with a raised platform. Both keep the middle (the spawn points)
open and flat.
"""

import struct
import sys
from pathlib import Path

TOKEN = 0x0070616D
VERSION = 1
WIDTH = HEIGHT = 64
HEADER = struct.Struct("<9I")


def cell(level, height=0, cover=0):
    return struct.pack("<BHB", (level & 0x0F) | ((cover & 0x0F) << 4), height, 0)


def meadow(x, y):
    if (x - 12) ** 2 + (y - 50) ** 2 < 36:          # a pond: blocked
        return cell(0)
    return cell(1)


def yard(x, y):
    if x in (0, WIDTH - 1) or y in (0, HEIGHT - 1):  # the wall
        return cell(0, height=4)
    if 44 <= x <= 54 and 44 <= y <= 54:              # the platform, reached by a ramp
        return cell(3 if x > 45 else 2, height=2)
    return cell(1)


MAPS = {1: meadow, 2: yard}


def map_bytes(map_id):
    fill = MAPS[map_id]
    head = HEADER.pack(TOKEN, 0, VERSION, map_id, WIDTH, HEIGHT, 0, 0, 0)
    return head + b"".join(fill(x, y) for y in range(HEIGHT) for x in range(WIDTH))


def write_maps(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    paths = []
    for map_id in sorted(MAPS):
        path = out / ("map_%u.bin" % map_id)
        data = map_bytes(map_id)
        if not path.exists() or path.read_bytes() != data:
            path.write_bytes(data)
        paths.append(path)
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) == 2 else 2)
    for p in write_maps(sys.argv[1]):
        print(p)
