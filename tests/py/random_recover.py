#!/usr/bin/python3
"""Recovers the random values a signature was made with, outside the TA.

  random_recover.py ecdsa-nonce KEY.pem MSG_HEX SIG_HEX
      the nonce k of an ECDSA signature (DER) over SHA-256(MSG) with the
      private key in KEY.pem: k = s^-1 (z + r d) mod n, printed as hex of the
      order's byte length, big-endian
  random_recover.py pss-salt KEY.pem MSG_HEX SIG_HEX
      the salt of an RSA-PSS signature with SHA-256 and MGF1-SHA-256 (salt
      length 32), with the public half of the key in KEY.pem, printed as hex
"""
import hashlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

ORDERS = {
    "secp256r1": 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
}


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def ecdsa_nonce(key, msg, sig):
    n = ORDERS[key.curve.name]
    r, s = utils.decode_dss_signature(sig)
    z = int.from_bytes(hashlib.sha256(msg).digest(), "big")
    d = key.private_numbers().private_value
    k = pow(s, -1, n) * (z + r * d) % n
    # The signature must hold with that k.
    assert (ec.derive_private_key(k, key.curve).public_key().public_numbers().x % n) == r
    return k.to_bytes((n.bit_length() + 7) // 8, "big")


def mgf1(seed, length):
    out = b""
    for counter in range((length + 31) // 32):
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
    return out[:length]


def pss_salt(key, msg, sig):
    pub = key.public_key().public_numbers()
    mod_bits = pub.n.bit_length()
    em_len = (mod_bits - 1 + 7) // 8
    em = pow(int.from_bytes(sig, "big"), pub.e, pub.n).to_bytes(em_len, "big")
    if em[-1] != 0xBC:
        raise SystemExit("random_recover: not a PSS encoding")
    h_len, s_len = 32, 32
    masked, h = em[:em_len - h_len - 1], em[em_len - h_len - 1:-1]
    db = bytearray(a ^ b for a, b in zip(masked, mgf1(h, len(masked))))
    db[0] &= 0xFF >> (8 * em_len - (mod_bits - 1))
    salt = bytes(db[-s_len:])
    if db[-s_len - 1] != 1 or any(db[:-s_len - 1]):
        raise SystemExit("random_recover: bad PSS padding")
    m_hash = hashlib.sha256(msg).digest()
    if hashlib.sha256(b"\0" * 8 + m_hash + salt).digest() != h:
        raise SystemExit("random_recover: the PSS hash does not match")
    return salt


def main():
    what, path, msg, sig = sys.argv[1:5]
    key, msg, sig = load(path), bytes.fromhex(msg), bytes.fromhex(sig)
    out = ecdsa_nonce(key, msg, sig) if what == "ecdsa-nonce" else pss_salt(key, msg, sig)
    print(out.hex())


main()
