#!/usr/bin/env python3
"""PNG pictures for the window's paste tests, with no imaging library.

png_tool.py pixels FILE: prints "WIDTHxHEIGHT" and the pixels as RGBA hex,
for 8-bit non-interlaced PNGs of grey, RGB, grey with alpha or RGBA, so that
two encodings of one picture compare equal.
png_tool.py sample FILE: writes a 3x2 RGBA picture of six colours.
png_tool.py blank WIDTH HEIGHT FILE: writes a black grey picture of that
size, compressed row by row (a large one stays small on disk).
"""
import struct
import sys
import zlib


def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))


def write(path, width, height, colour, rows):
    packer, idat = zlib.compressobj(9), b""
    for row in rows:
        idat += packer.compress(b"\x00" + row)
    idat += packer.flush()
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" +
                  chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
                  chunk(b"IDAT", idat) + chunk(b"IEND", b""))


if sys.argv[1] == "sample":
    write(sys.argv[2], 3, 2, 6, [bytes.fromhex("ff000080" "00ff00ff" "0000ffff"),
                                 bytes.fromhex("ffffffff" "00000000" "12345678")])
    sys.exit(0)
if sys.argv[1] == "blank":
    width, height = int(sys.argv[2]), int(sys.argv[3])
    write(sys.argv[4], width, height, 0, (bytes(width) for _ in range(height)))
    sys.exit(0)
data = open(sys.argv[2], "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("not a PNG")
at, idat, header = 8, b"", None
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        header = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
width, height, depth, colour, _, _, interlace = header
channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
if depth != 8 or interlace:
    sys.exit("only 8-bit non-interlaced pictures")
raw, stride = zlib.decompress(idat), width * channels
rows, previous = [], bytearray(stride)
for y in range(height):
    kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - channels] if i >= channels else 0
        b, c = previous[i], previous[i - channels] if i >= channels else 0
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
    rows.append(bytes(line))
    previous = line
out = bytearray()
for line in rows:
    for x in range(width):
        px = line[x * channels:(x + 1) * channels]
        if channels == 1:
            px = px * 3 + b"\xff"
        elif channels == 2:
            px = px[:1] * 3 + px[1:]
        elif channels == 3:
            px = px + b"\xff"
        out += px
print("%dx%d %s" % (width, height, out.hex()))
