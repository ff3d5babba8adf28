#!/usr/bin/python3
"""Reference ciphertext of the password command, from its documented
construction: KDM = PBKDF2-HMAC-SHA-512(password, salt, 4096 iterations, 32
bytes); the KDM stands as the application id in the blob salt (version 25:
version-20 label, root-of-trust DER, application id and data, integrity word
when not 0); the key is the host KDF of that salt; AES-256-GCM over the key
bytes with the 4-byte little-endian version as AAD. The legacy derivation
swaps password and salt in PBKDF2 and uses version 15 (version-15 label, no
root of trust, no integrity word).

  password_ref.py ROOT_KEY ROT INTEGRITY PASSWORD SALT IV KEY [current|legacy] [APP_DATA]
  (byte strings in hex; ROT is "locked" or "unlocked" for the host's default
  boot key and state 0, else the DER in hex)  ->  prints "CIPHERTEXT TAG"
"""

import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

import km_ref


def kdm(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=salt, iterations=4096).derive(password)


def main():
    root = bytes.fromhex(sys.argv[1])
    named = {"locked": km_ref.rot_der(locked=True), "unlocked": km_ref.rot_der(locked=False)}
    rot = named[sys.argv[2]] if sys.argv[2] in named else bytes.fromhex(sys.argv[2])
    integrity = int(sys.argv[3])
    password, salt, iv, key = (bytes.fromhex(a) for a in sys.argv[4:8])
    legacy = len(sys.argv) > 8 and sys.argv[8] == "legacy"
    app_data = bytes.fromhex(sys.argv[9]) if len(sys.argv) > 9 else b""
    if legacy:
        version = 15
        s = km_ref.blob_salt(15, app_id=kdm(salt, password), app_data=app_data)
    else:
        version = 25
        s = km_ref.blob_salt(25, rot=rot, app_id=kdm(password, salt), app_data=app_data, integrity=integrity)
    ct, tag = km_ref.gcm_seal(km_ref.derive_key(root, s), iv, key, km_ref.le32(version))
    print(ct.hex(), tag.hex())


if __name__ == "__main__":
    main()
