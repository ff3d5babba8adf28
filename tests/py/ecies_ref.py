#!/usr/bin/python3
"""Independent ECIES and KDF reference for the tests, from the published
definitions:

  HKDF (RFC 5869) with SHA-256, the default salt (32 zero bytes, which HMAC
  treats exactly like the empty salt) and empty info: cryptography's HKDF.
  ISO 18033-2 KDF1 and KDF2: Hash(Z || I2OSP(c, 4)) for c = 0, 1, ... (KDF1)
  or c = 1, 2, ... (KDF2), concatenated and cut: hashlib. KDF2 with no shared
  info is ANSI X9.63's KDF, so it is also checked against cryptography's
  X963KDF; KDF1 has no such counterpart (its counter starts at 0).
  ECDH: cryptography's exchange, the x-coordinate of the shared point.

  ecies_ref.py keys                -> per line: CURVE PKCS8 SPKI (fresh keys
                                      for P-224, P-256, P-384, P-521, and an
                                      SPKI on secp256k1 as "K-256 - SPKI")
  ecies_ref.py kdf FILE            FILE lines: KDF Z OUTLEN -> per line: OUT
  ecies_ref.py ecies FILE          FILE lines: KDF SINGLE_HASH KEYLEN PKCS8 EPH_SPKI
                                   -> per line: the derived key
  ecies_ref.py gcm_open KEY NONCE CT_AND_TAG -> the plaintext
  ecies_ref.py hmac_sha256 KEY DATA          -> the MAC
  (byte strings in hex, "-" for empty; KDF is the Keymaster KDF value 0..5)
"""

import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

from cases import answer, case_lines, field


def iso_kdf(z, length, name, first):
    blocks, c = b"", first
    while len(blocks) < length:
        blocks += hashlib.new(name, z + c.to_bytes(4, "big")).digest()
        c += 1
    return blocks[:length]


def derive(kdf, z, length):
    if kdf == 1:
        return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=b"").derive(z) if length else b""
    name = "sha1" if kdf in (2, 4) else "sha256"
    first = 0 if kdf in (2, 3) else 1
    key = iso_kdf(z, length, name, first)
    if first == 1 and length:
        algo = hashes.SHA1() if name == "sha1" else hashes.SHA256()
        assert key == X963KDF(algorithm=algo, length=length, sharedinfo=None).derive(z), "KDF2 differs from X9.63"
    return key


def main():
    mode = sys.argv[1]
    if mode == "keys":
        for name, curve in (("P-224", ec.SECP224R1()), ("P-256", ec.SECP256R1()), ("P-384", ec.SECP384R1()),
                            ("P-521", ec.SECP521R1())):
            k = ec.generate_private_key(curve)
            pkcs8 = k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
            spki = k.public_key().public_bytes(serialization.Encoding.DER,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
            print(name, pkcs8.hex(), spki.hex())
        k = ec.generate_private_key(ec.SECP256K1())
        spki = k.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        print("K-256", "-", spki.hex())
    elif mode == "kdf":
        for f in case_lines(open(sys.argv[2])):
            answer(derive(int(f[0]), field(f[1]), int(f[2])))
    elif mode == "ecies":
        for f in case_lines(open(sys.argv[2])):
            kdf, single_hash, length = int(f[0]), f[1] == "1", int(f[2])
            priv = serialization.load_der_private_key(field(f[3]), password=None)
            eph = serialization.load_der_public_key(field(f[4]))
            secret = priv.exchange(ec.ECDH(), eph)
            if kdf == 0:
                answer((secret + bytes(length))[:length])
                continue
            point = eph.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
            answer(derive(kdf, (point if single_hash else b"") + secret, length))
    elif mode == "gcm_open":
        key, nonce, data = (field(a) for a in sys.argv[2:5])
        answer(AESGCM(key).decrypt(nonce, data, None))
    elif mode == "hmac_sha256":
        answer(hmac.new(field(sys.argv[2]), field(sys.argv[3]), hashlib.sha256).digest())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
