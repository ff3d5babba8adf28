#!/usr/bin/env python3
"""Reads an attestation key set encoding (hex on the command line or in a
file) with its own little-endian reader and prints one line per entry:
"type word1 word2 hex-data". Exit status 1 when the layout is not sound."""
import struct
import sys


def main():
    arg = sys.argv[1]
    text = open(arg).read() if not all(c in "0123456789abcdefABCDEF" for c in arg) else arg
    data = bytes.fromhex(text.strip())
    if len(data) < 12:
        sys.exit("short header")
    fmt, rest_len, count = struct.unpack_from("<III", data, 0)
    if fmt != 0 or rest_len != len(data) - 8:
        sys.exit("bad header %d %d (total %d)" % (fmt, rest_len, len(data)))
    pos = 12
    for _ in range(count):
        if pos + 16 > len(data):
            sys.exit("entry header past the end")
        typ, w1, w2, n = struct.unpack_from("<IIII", data, pos)
        pos += 16
        if pos + n > len(data):
            sys.exit("entry data past the end")
        print("%x %d %d %s" % (typ, w1, w2, data[pos:pos + n].hex()))
        pos += n
    if pos != len(data):
        sys.exit("trailing bytes")


main()
