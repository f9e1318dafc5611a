# SPDX-License-Identifier: Apache-2.0
"""Check a terrain_exporter picture: check_png.py FILE CASE

Decodes the PNG with nothing but zlib (chunk CRCs, IHDR, all five row
filters) and compares every pixel with the heightmap CASE must give."""
import struct
import sys
import zlib


def decode(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG signature")
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            sys.exit(f"bad CRC in chunk {kind}")
        chunks.append((kind, body))
        pos += 12 + length
    if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        sys.exit("IHDR must come first and IEND last")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (16, 0, 0):
        sys.exit(f"expected 16-bit grey, not interlaced; got depth {depth}, colour type {colour}")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride, bpp = width * 2, 2
    if len(raw) != height * (stride + 1):
        sys.exit(f"{len(raw)} bytes of image data for {width} x {height}")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                sys.exit(f"row {y}: unknown filter {kind}")
        rows.append([line[2 * x] << 8 | line[2 * x + 1] for x in range(width)])
        previous = line
    return width, height, rows


# Each case: radius in tiles and the height of every (x, z) pixel, from the
# seeded terrain nodes: (tile x, tile z, node x, node z) -> height of cell
# (column, row) of that node. Pixel (0, 0) is tile (-radius, -radius).
CASES = {
    "harbour1": (1, {(0, 0, 0, 0): lambda c, r: 0.5, (0, 0, 1, 0): lambda c, r: 1.5}),
    "meadow0": (0, {(0, 0, 2, 2): lambda c, r: 3.0}),
    "closed1": (1, {(0, 0, 0, 0): lambda c, r: 8 * r + c, (-1, 1, 3, 0): lambda c, r: -2.0}),
}


def expected(case):
    radius, nodes = CASES[case]
    side = (2 * radius + 1) * 32
    heights = [[0.0] * side for _ in range(side)]
    for (tx, tz, nx, nz), h in nodes.items():
        for r in range(8):
            for c in range(8):
                heights[(tz + radius) * 32 + nz * 8 + r][(tx + radius) * 32 + nx * 8 + c] = h(c, r)
    lo, hi = min(map(min, heights)), max(map(max, heights))
    return side, [[round((h - lo) / (hi - lo) * 65535) for h in row] for row in heights]


def main():
    path, case = sys.argv[1], sys.argv[2]
    width, height, rows = decode(path)
    side, want = expected(case)
    if (width, height) != (side, side):
        sys.exit(f"{width} x {height} pixels, expected {side} x {side}")
    for z in range(side):
        for x in range(side):
            if abs(rows[z][x] - want[z][x]) > 1:
                sys.exit(f"pixel ({x}, {z}) is {rows[z][x]}, expected {want[z][x]}")
    print(f"{width} x {height} pixels as expected")


main()
