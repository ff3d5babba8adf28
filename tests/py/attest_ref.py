#!/usr/bin/python3
"""Reference reader of attestation key blobs, written from the documented
formats only (the key-blob envelope and its salt, the host platform's key
derivation, the attestation key set layout and its two fixed labels).

  attest_ref.py open ROOT_KEY_HEX BLOB_FILE   decrypts an attestation key
      blob and prints its inner version, the application id and data it
      carries, and the entries of its key set, one JSON object
  attest_ref.py set OUT_FILE TYPE:FILE ...   writes a key set encoding of
      entries (word1 1, word2 0) whose data are the files' bytes
  attest_ref.py legacy ROOT_KEY_HEX OUT_FILE SET_FILE   seals a key set in
      a blob of the legacy layout (version 15, no parameters)
"""

import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import km_ref
from der_walk import children, tlv

APP_ID_LABEL = b"vornkeep attest keyid\x00"
APP_DATA_LABEL = b"vornkeep attest key data\x00"

TAG_IV = 0x90001388
TAG_AUTH_TAG = 0x90001389
TAG_APPLICATION_ID = 0x90000259
TAG_APPLICATION_DATA = 0x900002BC


def der_int(b, s, e):
    return int.from_bytes(b[s:e], "big", signed=True)


def params(b, s, e):
    """{tag word: int or bytes} of a SET OF KM_PARAM."""
    out = {}
    for _, ps, pe in children(b, s, e):
        kids = children(b, ps, pe)
        word = der_int(b, kids[0][1], kids[0][2]) & 0xFFFFFFFF
        t, vs, ve = kids[1]
        _, is_, ie = tlv(b, vs)
        out[word] = der_int(b, is_, ie) if t == 0xA0 else bytes(b[is_:ie])
    return out


def open_blob(root, blob):
    _, s, e = tlv(blob, 0)
    ver_el, ekey_el, par_el = children(blob, s, e)
    enc_ver = der_int(blob, ver_el[1], ver_el[2])
    ekey = bytes(blob[ekey_el[1]:ekey_el[2]])
    enc = params(blob, par_el[1], par_el[2])
    salt = km_ref.blob_salt(enc_ver, app_id=APP_ID_LABEL, app_data=APP_DATA_LABEL)
    key = km_ref.derive_key(root, salt)
    pt = AESGCM(key).decrypt(enc[TAG_IV], ekey + enc[TAG_AUTH_TAG], km_ref.le32(enc_ver))
    _, s, e = tlv(pt, 0)
    kids = children(pt, s, e)
    ver = der_int(pt, kids[0][1], kids[0][2]) & 0xFFFFFFFF
    material = bytes(pt[kids[1][1]:kids[1][2]])
    inner = {}
    if len(kids) > 2:
        _, ss, se = tlv(pt, kids[2][1])
        inner = params(pt, ss, se)
    return enc_ver, ver, material, inner


def decode_set(b):
    fmt, _, count = struct.unpack_from("<III", b, 0)
    pos = 12
    entries = []
    for _ in range(count):
        t, w1, w2, n = struct.unpack_from("<IIII", b, pos)
        pos += 16
        entries.append({"type": t, "word1": w1, "word2": w2, "data": b[pos:pos + n].hex()})
        pos += n
    if pos != len(b) or fmt != 0:
        raise ValueError("bad key set")
    return entries


def encode_set(entries):
    body = b"".join(struct.pack("<IIII", t, 1, 0, len(d)) + d for t, d in entries)
    return struct.pack("<III", 0, 4 + len(body), len(entries)) + body


def main():
    if sys.argv[1] == "open":
        root = bytes.fromhex(sys.argv[2])
        blob = open(sys.argv[3], "rb").read()
        enc_ver, ver, material, inner = open_blob(root, blob)
        print(json.dumps({
            "enc_ver": enc_ver, "ver": ver,
            "app_id": inner.get(TAG_APPLICATION_ID, b"").hex(),
            "app_data": inner.get(TAG_APPLICATION_DATA, b"").hex(),
            "entries": decode_set(material),
        }))
    elif sys.argv[1] == "set":
        entries = []
        for arg in sys.argv[3:]:
            t, path = arg.split(":", 1)
            entries.append((int(t, 0), open(path, "rb").read()))
        open(sys.argv[2], "wb").write(encode_set(entries))
    elif sys.argv[1] == "legacy":
        import legacy_blob
        root = bytes.fromhex(sys.argv[2])
        material = open(sys.argv[4], "rb").read()
        pt = legacy_blob.plaintext(material, [(0x30000000 | 4001, 7)])
        open(sys.argv[3], "wb").write(legacy_blob.seal(root, 15, pt))


if __name__ == "__main__":
    main()
