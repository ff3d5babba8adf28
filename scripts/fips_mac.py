#!/usr/bin/python3
"""Writes the crypto module's expected HMAC-SHA-256 into a linked executable.

The MAC covers the file bytes of the output sections .fips_text and
.fips_rodata (the module's code and read-only data, cmake/fips_module.ld), in
that order, and goes into the first 32 bytes of the section .fips_mac, which
the self-test compares at load (fips/fips_manager.cpp). The bytes the
self-test reads in memory must be the bytes of the file, so an executable with
text relocations, or with a dynamic relocation inside either section, is
refused.
  fips_mac.py EXECUTABLE           write the MAC
  fips_mac.py --check EXECUTABLE   exit 1 unless the stored MAC is right
"""
import hashlib
import hmac
import struct
import sys

# Not a secret: the MAC detects a changed module, it does not authenticate
# anyone. The same key is in fips/fips_manager.cpp.
KEY = b"vornkeep crypto module integrity"

SHT_RELA, SHT_DYNAMIC, SHF_ALLOC = 4, 6, 2
DT_TEXTREL, DT_FLAGS, DF_TEXTREL = 22, 30, 4


def fail(msg):
    raise SystemExit("fips_mac: " + msg)


def sections(elf):
    """Name -> (type, flags, addr, offset, size) of every section header."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        fail("not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    hdrs = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + k * shentsize) for k in range(shnum)]
    names = hdrs[shstrndx][4]
    out = {}
    for h in hdrs:
        end = elf.index(b"\0", names + h[0])
        out[elf[names + h[0]:end].decode()] = h[1:6]
    return out


def check_relocations(elf, secs, ranges, path):
    for typ, flags, addr, off, size in secs.values():
        if typ == SHT_DYNAMIC:
            for k in range(size // 16):
                tag, val = struct.unpack_from("<qQ", elf, off + 16 * k)
                if tag == DT_TEXTREL or (tag == DT_FLAGS and val & DF_TEXTREL):
                    fail("%s has text relocations" % path)
        if typ == SHT_RELA and flags & SHF_ALLOC:
            for k in range(size // 24):
                r_offset, = struct.unpack_from("<Q", elf, off + 24 * k)
                for lo, hi in ranges:
                    if lo <= r_offset < hi:
                        fail("%s has a dynamic relocation at %#x inside the module" % (path, r_offset))


def main():
    check = len(sys.argv) == 3 and sys.argv[1] == "--check"
    if len(sys.argv) != 2 and not check:
        fail("usage: fips_mac.py [--check] EXECUTABLE")
    path = sys.argv[-1]
    with open(path, "rb") as f:
        elf = f.read()
    secs = sections(elf)
    for name in (".fips_text", ".fips_rodata", ".fips_mac"):
        if name not in secs:
            fail("%s has no %s section" % (path, name))
    mac_sec = secs[".fips_mac"]
    if mac_sec[4] < 32:
        fail("%s: .fips_mac is shorter than 32 bytes" % path)
    module = [secs[".fips_text"], secs[".fips_rodata"]]
    check_relocations(elf, secs, [(s[2], s[2] + s[4]) for s in module], path)
    h = hmac.new(KEY, digestmod=hashlib.sha256)
    for s in module:
        h.update(elf[s[3]:s[3] + s[4]])
    mac = h.digest()
    where = mac_sec[3]
    if check:
        sys.exit(0 if elf[where:where + 32] == mac else 1)
    with open(path, "r+b") as f:
        f.seek(where)
        f.write(mac)


main()
