"""Reference construction of the TA's blob keys, written from the documented
formats only: the salt layouts of the blob versions, the host platform's
key derivation and AES-256-GCM. Shared by the reference programs here."""

import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL_V15 = b"vornkeep key blob salt v15\x00"
LABEL_V20 = b"vornkeep key blob salt v20\x00"
KDF_INFO = b"vornkeep keymaster derive key"

# The host platform's default boot state.
DEFAULT_BOOT_KEY = bytes.fromhex("6b6d2d686f737420766572696669656420626f6f74206b657920303030303031")


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def le64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def rot_der(boot_key=DEFAULT_BOOT_KEY, locked=True, state=0):
    """DER of SEQUENCE { OCTET STRING key, BOOLEAN locked, ENUMERATED state }."""
    assert len(boot_key) < 128 and 0 <= state < 128
    body = bytes([0x04, len(boot_key)]) + boot_key
    body += bytes([0x01, 0x01, 0xFF if locked else 0x00])
    body += bytes([0x0A, 0x01, state])
    return bytes([0x30, len(body)]) + body


def _app_pieces(app_id, app_data):
    out = b""
    if app_id:
        out += b"ID" + le32(len(app_id)) + app_id
    if app_data:
        out += b"DATA" + le32(len(app_data)) + app_data
    return out


def blob_salt(version, rot=b"", app_id=b"", app_data=b"", integrity=0):
    """The salt that the blob version's layout gives."""
    v = version & 0xFF
    if v in (15, 16):
        return hashlib.sha256(LABEL_V15 + _app_pieces(app_id, app_data)).digest()
    if v in (20, 21, 25):
        if v in (20, 21) and rot:
            if len(rot) != 1:
                raise ValueError("invalid rot size")
            rot = b"\x00"
        data = LABEL_V20 + rot + _app_pieces(app_id, app_data)
        if version >= 25 and integrity:
            data += le32(integrity)
        return hashlib.sha256(data).digest()
    return rot


def derive_key(root_key, salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=KDF_INFO).derive(root_key)


def gcm_seal(key, iv, plaintext, aad):
    """(ciphertext, tag) of AES-256-GCM."""
    out = AESGCM(key).encrypt(iv, plaintext, aad)
    return out[:-16], out[-16:]
