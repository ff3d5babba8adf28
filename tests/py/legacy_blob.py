#!/usr/bin/python3
"""Writes key blobs of the legacy byte layout, as the old format defines them,
for the TA to read back.

  legacy_blob.py valid DIR ROOT_KEY_HEX      well-formed RSA, EC, AES and HMAC
                                             blobs with the public key or raw
                                             key that the TA must give back
  legacy_blob.py malformed DIR ROOT_KEY_HEX  a table of crafted blobs
  legacy_blob.py raw DIR ROOT_KEY_HEX        blobs without KM_TAG_ALGORITHM,
                                             for a reader without parameters

Blob: version byte v, AES-256-GCM ciphertext, 12-byte IV, 16-byte tag; the AAD
is the byte v. Plaintext: u32 m, m bytes of key material, u32 count, count
records {u32 tag, value by the tag's type}. Little-endian words.
"""

import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import km_ref
from km_ref import le32, le64

# Tag words.
PURPOSE = 0x20000001
ALGORITHM = 0x10000002
KEY_SIZE = 0x30000003
DIGEST = 0x20000005
PADDING = 0x20000006
BLOCK_MODE = 0x20000004
EC_CURVE = 0x1000000A
RSA_PUBLIC_EXPONENT = 0x500000C8
ACTIVE_DATETIME = 0x60000190
USER_SECURE_ID = 0xA00001F6
NO_AUTH_REQUIRED = 0x700001F7
APPLICATION_ID = 0x90000259
EXPORTABLE = 0x7000025A
APPLICATION_DATA = 0x900002BC
CREATION_DATETIME = 0x600002BD
MIN_MAC_LENGTH = 0x30000008
ATTESTATION_APPLICATION_ID = 0x900002C5

ALG_RSA, ALG_EC, ALG_AES, ALG_HMAC = 1, 3, 32, 128
HAL_CURVES = {"P-192": 0, "P-224": 1, "P-256": 2, "P-384": 3, "P-521": 4}
HIDDEN = {APPLICATION_ID, APPLICATION_DATA}


def record(tag, value):
    t = tag >> 28
    if t in (1, 2, 3, 4, 7):
        return le32(tag) + le32(value)
    if t in (5, 6, 0xA):
        return le32(tag) + le64(value)
    if t in (8, 9):
        return le32(tag) + le32(len(value)) + value
    raise ValueError("type")


def plaintext(material, params, count=None, tail=b""):
    recs = b"".join(record(t, v) for t, v in params)
    return le32(len(material)) + material + le32(len(params) if count is None else count) + recs + tail


def seal(root_key, version, pt, rot=b"", app_id=b"", app_data=b"", iv=None):
    key = km_ref.derive_key(root_key, km_ref.blob_salt(version, rot, app_id, app_data))
    iv = iv or os.urandom(12)
    ct, tag = km_ref.gcm_seal(key, iv, pt, bytes([version]))
    return bytes([version]) + ct + iv + tag


def be(n):
    return n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")


# Legacy RSA material: eight {length, position} pairs in the order p, q, d,
# dp, dq, qinv, e, n, 12 bytes not used, then the components from offset 76.
RSA_HEADER_ORDER = ["p", "q", "d", "dp", "dq", "qinv", "e", "n"]
RSA_STORE_ORDER = ["n", "e", "d", "p", "q", "dp", "dq", "qinv"]


def rsa_components(key):
    pn = key.private_numbers()
    return {"p": be(pn.p), "q": be(pn.q), "d": be(pn.d), "dp": be(pn.dmp1), "dq": be(pn.dmq1),
            "qinv": be(pn.iqmp), "e": be(pn.public_numbers.e), "n": be(pn.public_numbers.n)}


def rsa_material(comps, order=RSA_STORE_ORDER, header=None):
    """header: optional {name: (length, position)} overrides."""
    body, where = b"", {}
    for name in order:
        where[name] = (len(comps[name]), len(body))
        body += comps[name]
    if header:
        where.update(header)
    head = b"".join(le32(where[n][0]) + le32(where[n][1]) for n in RSA_HEADER_ORDER) + bytes(12)
    assert len(head) == 76
    return head + body


# Legacy EC material: Qx {position, length}, Qy {position, length}, curve,
# a word not used, privkey {position, length}, a word not used; components
# from offset 36.
def ec_components(key):
    pn = key.private_numbers()
    size = (key.curve.key_size + 7) // 8
    return {"d": pn.private_value.to_bytes(size, "big"), "x": pn.public_numbers.x.to_bytes(size, "big"),
            "y": pn.public_numbers.y.to_bytes(size, "big")}


def ec_material(comps, curve, order=("d", "x", "y"), header=None):
    body, where = b"", {}
    for name in order:
        where[name] = (len(body), len(comps[name]))
        body += comps[name]
    if header:
        where.update(header)
    head = (le32(where["x"][0]) + le32(where["x"][1]) + le32(where["y"][0]) + le32(where["y"][1]) + le32(curve) +
            le32(0) + le32(where["d"][0]) + le32(where["d"][1]) + le32(0))
    assert len(head) == 36
    return head + body


def sym_material(key, unused=b""):
    return le32(len(unused)) + le32(len(key)) + unused + key


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def private_der(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def write(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def visible_tags(params):
    """Lines "tag value" (both hex) of the parameters a caller sees back."""
    out = []
    for t, v in params:
        if t in HIDDEN:
            continue
        if t >> 28 in (8, 9):
            out.append("%08x %s" % (t, v.hex()))
        else:
            out.append("%08x %x" % (t, v))
    return "\n".join(out) + "\n"


def make_valid(d, root):
    """name, version, salt inputs, material, params, expected answer."""
    rot = km_ref.rot_der()
    app_id = b"legacy-app"
    cases = []
    private = {}

    rk = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private["rsa"] = private_der(rk)
    cases.append(("rsa", 15, {"app_id": app_id}, rsa_material(rsa_components(rk)),
                  [(ALGORITHM, ALG_RSA), (KEY_SIZE, 2048), (RSA_PUBLIC_EXPONENT, 65537), (PURPOSE, 2),
                   (PURPOSE, 3), (DIGEST, 4), (PADDING, 5), (NO_AUTH_REQUIRED, 1), (APPLICATION_ID, app_id),
                   (ACTIVE_DATETIME, 1500000000000), (USER_SECURE_ID, 0x1122334455667788),
                   (ATTESTATION_APPLICATION_ID, b"com.example.legacy")], spki(rk)))
    for name, curve, ver in (("ec224", ec.SECP224R1(), 16), ("ec256", ec.SECP256R1(), 25),
                             ("ec384", ec.SECP384R1(), 26), ("ec521", ec.SECP521R1(), 15)):
        k = ec.generate_private_key(curve)
        bits = curve.key_size
        hal = HAL_CURVES["P-%d" % bits]
        private[name] = private_der(k)
        salt_in = {"rot": rot} if ver in (25, 26) else {}
        cases.append((name, ver, salt_in, ec_material(ec_components(k), hal),
                      [(ALGORITHM, ALG_EC), (KEY_SIZE, bits), (PURPOSE, 2), (DIGEST, 4), (NO_AUTH_REQUIRED, 1),
                       (CREATION_DATETIME, 1400000000000)], spki(k)))
    aes_key = os.urandom(32)
    cases.append(("aes", 15, {}, sym_material(aes_key, b"\xaa" * 16),
                  [(ALGORITHM, ALG_AES), (KEY_SIZE, 256), (PURPOSE, 0), (PURPOSE, 1), (BLOCK_MODE, 32),
                   (PADDING, 1), (MIN_MAC_LENGTH, 128), (EXPORTABLE, 1), (NO_AUTH_REQUIRED, 1)], aes_key))
    hmac_key = os.urandom(32)
    # A = 4, B = 32: the key is taken from offset 12 of the material.
    cases.append(("hmac", 25, {"rot": rot, "app_id": app_id, "app_data": b"legacy-data"},
                  sym_material(hmac_key, b"\x01\x02\x03\x04"),
                  [(ALGORITHM, ALG_HMAC), (KEY_SIZE, 256), (PURPOSE, 2), (DIGEST, 4), (MIN_MAC_LENGTH, 128),
                   (EXPORTABLE, 1), (NO_AUTH_REQUIRED, 1), (APPLICATION_ID, app_id),
                   (APPLICATION_DATA, b"legacy-data")], hmac_key))
    # Bound to an application id and data that its records do not repeat.
    bound_key = os.urandom(16)
    cases.append(("aes_bound", 15, {"app_id": app_id, "app_data": b"legacy-data"}, sym_material(bound_key),
                  [(ALGORITHM, ALG_AES), (KEY_SIZE, 128), (PURPOSE, 0), (BLOCK_MODE, 1), (PADDING, 1),
                   (EXPORTABLE, 1), (NO_AUTH_REQUIRED, 1)], bound_key))
    names = []
    for name, ver, salt_in, material, params, expected in cases:
        write(d, name + ".bin", seal(root, ver, plaintext(material, params), **salt_in))
        write(d, name + ".expected", expected)
        write(d, name + ".tags", visible_tags(params).encode())
        if name in private:
            write(d, name + ".priv", private[name])
        names.append(name)
    write(d, "valid.txt", ("\n".join(names) + "\n").encode())


def make_malformed(d, root):
    """Crafted blobs, all sealed correctly as version 15 without application
    id; lines "name|expected err|console text" in cases.txt."""
    cases = []

    def add(name, blob, err=-33, text=""):
        cases.append((name, blob, err, text))

    def add_pt(name, pt, err=-33, text=""):
        add(name, seal(root, 15, pt), err, text)

    aes = [(ALGORITHM, ALG_AES), (KEY_SIZE, 128), (PURPOSE, 0), (BLOCK_MODE, 1), (PADDING, 1),
           (NO_AUTH_REQUIRED, 1)]
    aes_mat = sym_material(os.urandom(16), b"\x00" * 4)

    # Controls: the same construction is read when it is well-formed.
    add_pt("ok_control", plaintext(aes_mat, aes), 0)
    add_pt("ok_trailing_bytes", plaintext(aes_mat, aes, tail=b"\xff" * 7), 0)
    add_pt("ok_count_20", plaintext(aes_mat, aes + [(0x30000000 | (3000 + k), k) for k in range(14)]), 0)

    # The blob and the plaintext frame.
    add("short_29", b"\x0f" + bytes(28), text="Blob size is too small")
    add_pt("one_byte_plaintext", b"\x00")
    add_pt("m_word_only", le32(0))
    add_pt("count_word_truncated", le32(0) + b"\x01\x00")
    add_pt("m_past_end", le32(len(aes_mat) + 9) + aes_mat + le32(1) + record(ALGORITHM, ALG_AES))
    add_pt("m_wraps_32_bits", le32(0xFFFFFFFC) + le32(1) + record(ALGORITHM, ALG_AES) + bytes(16))
    add_pt("m_wraps_to_count", le32(0xFFFFFFFF) + bytes(24))
    add_pt("count_0", plaintext(aes_mat, aes, count=0), text="count out of range")
    add_pt("count_21", plaintext(aes_mat, aes + [(KEY_SIZE, 128)] * 15, count=21), text="count out of range")
    add_pt("count_huge", plaintext(aes_mat, aes, count=0xFFFFFFFF), text="count out of range")
    add_pt("count_above_records", plaintext(aes_mat, aes, count=len(aes) + 1))

    # Records.
    add_pt("bytes_past_end", plaintext(aes_mat, aes, count=len(aes) + 1,
                                       tail=le32(ATTESTATION_APPLICATION_ID) + le32(9) + b"12345678"))
    add_pt("bytes_length_wraps", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) +
           le32(ATTESTATION_APPLICATION_ID) + le32(0xFFFFFFFC) + bytes(8))
    add_pt("type_0", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) + le32(0x00000005) +
           le32(1), text="Unknown keymaster type")
    add_pt("type_b", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) + le32(0xB0000005) +
           le32(1), text="Unknown keymaster type")
    add_pt("type_f", le32(len(aes_mat)) + aes_mat + le32(1) + le32(0xF0000001) + le32(1),
           text="Unknown keymaster type")
    add_pt("tag_word_truncated", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) + b"\x02\x00")
    add_pt("uint_truncated", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) +
           le32(KEY_SIZE) + b"\x80\x00")
    add_pt("ulong_truncated", le32(len(aes_mat)) + aes_mat + le32(2) + record(ALGORITHM, ALG_AES) +
           le32(ACTIVE_DATETIME) + le32(5))

    # AES and HMAC material {A, B, A bytes, B bytes}.
    add_pt("sym_material_short", plaintext(b"\x00\x00\x00\x00", aes), text="can't get legacy key")
    add_pt("sym_sum_past_end", plaintext(le32(4) + le32(17) + bytes(20), aes), text="can't get legacy key")
    add_pt("sym_sum_wraps_32_bits", plaintext(le32(0xFFFFFFF8) + le32(16) + bytes(16), aes),
           text="can't get legacy key")
    add_pt("sym_empty_key", plaintext(le32(4) + le32(0) + bytes(4), aes), text="can't get legacy key")

    # RSA material.
    rk = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rc = rsa_components(rk)
    rsa_params = [(ALGORITHM, ALG_RSA), (KEY_SIZE, 2048), (PURPOSE, 2), (DIGEST, 4), (PADDING, 5),
                  (NO_AUTH_REQUIRED, 1)]
    good = rsa_material(rc)
    add_pt("ok_rsa_control", plaintext(good, rsa_params), 0)
    add_pt("rsa_header_short", plaintext(good[:70], rsa_params), text="hal_rsa_key_check() failed")
    add_pt("rsa_out_of_order", plaintext(rsa_material(rc, order=["p", "n", "e", "d", "q", "dp", "dq", "qinv"]),
                                         rsa_params), text="overlaps to next item")
    n_len = len(rc["n"])
    add_pt("rsa_overlap", plaintext(rsa_material(rc, header={"e": (len(rc["e"]), n_len - 1)}), rsa_params),
           text="overlaps to next item")
    add_pt("rsa_length_0", plaintext(rsa_material(rc, header={"dq": (0, rsa_material_pos(rc, "dq"))}),
                                     rsa_params), text="inval key->_pos")
    add_pt("rsa_past_material", plaintext(rsa_material(rc, header={"qinv": (len(rc["qinv"]) + 1,
                                                                            rsa_material_pos(rc, "qinv"))}),
                                          rsa_params), text="hal_rsa_key_check() failed")
    add_pt("rsa_position_wraps_32_bits",
           plaintext(rsa_material(rc, header={"qinv": (0x20, 0xFFFFFFF0)}), rsa_params),
           text="hal_rsa_key_check() failed")
    add_pt("rsa_length_wraps_32_bits",
           plaintext(rsa_material(rc, header={"qinv": (0xFFFFFFFF, rsa_material_pos(rc, "qinv"))}), rsa_params),
           text="hal_rsa_key_check() failed")
    add_pt("rsa_end_wraps_to_next",
           plaintext(rsa_material(rc, header={"n": (0xFFFFFFFF, 1)}), rsa_params), text="overlaps to next item")

    # EC material.
    ek = ec.generate_private_key(ec.SECP256R1())
    ecc = ec_components(ek)
    ec_params = [(ALGORITHM, ALG_EC), (KEY_SIZE, 256), (PURPOSE, 2), (DIGEST, 4), (NO_AUTH_REQUIRED, 1)]
    add_pt("ok_ec_control", plaintext(ec_material(ecc, 2), ec_params), 0)
    add_pt("ec_curve_5", plaintext(ec_material(ecc, 5), ec_params), text="Failed to convert nid")
    add_pt("ec_curve_huge", plaintext(ec_material(ecc, 0xFFFFFFFF), ec_params), text="Failed to convert nid")
    k192 = ec.generate_private_key(ec.SECP192R1())
    add_pt("ec_p192_unsupported", plaintext(ec_material(ec_components(k192), 0),
                                            [(ALGORITHM, ALG_EC), (KEY_SIZE, 192), (PURPOSE, 2)]),
           text="hal_EC_KEY_new() failed")
    add_pt("ec_header_short", plaintext(ec_material(ecc, 2)[:20], ec_params), text="hal_EC_KEY_new() failed")
    add_pt("ec_header_only", plaintext(ec_material(ecc, 2)[:36], ec_params), text="hal_ec_key_check() failed")
    add_pt("ec_out_of_order", plaintext(ec_material(ecc, 2, order=("x", "d", "y")), ec_params),
           text="overlaps to next item")
    add_pt("ec_overlap", plaintext(ec_material(ecc, 2, header={"y": (63, 32)}), ec_params),
           text="overlaps to next item")
    add_pt("ec_length_0", plaintext(ec_material(ecc, 2, header={"x": (32, 0)}), ec_params),
           text="inval key->_pos")
    add_pt("ec_past_material", plaintext(ec_material(ecc, 2, header={"y": (64, 33)}), ec_params),
           text="hal_ec_key_check() failed")
    add_pt("ec_position_wraps_32_bits", plaintext(ec_material(ecc, 2, header={"y": (0xFFFFFFF0, 0x30)}),
                                                  ec_params), text="hal_ec_key_check() failed")
    bad_y = dict(ecc)
    bad_y["y"] = bytes([ecc["y"][0] ^ 1]) + ecc["y"][1:]
    add_pt("ec_point_not_on_curve", plaintext(ec_material(bad_y, 2), ec_params),
           text="EC_KEY_set_public_key_affine_coordinates error")

    # The envelope.
    good_blob = seal(root, 15, plaintext(aes_mat, aes))
    add("gcm_tag_flipped", good_blob[:-1] + bytes([good_blob[-1] ^ 0x80]), text="km_unwrap failed")
    add("ciphertext_flipped", good_blob[:5] + bytes([good_blob[5] ^ 1]) + good_blob[6:], text="km_unwrap failed")
    add("version_byte_changed", bytes([16]) + good_blob[1:], text="km_unwrap failed")
    add("another_root_key", seal(bytes(32), 15, plaintext(aes_mat, aes)), text="km_unwrap failed")
    # Read with the upgrade parameters (which hold the root of trust), a
    # version-20 blob cannot have a valid salt.
    add("v20_with_root_of_trust", seal(root, 20, plaintext(aes_mat, aes)), text="invalid rot size")

    for name, blob, err, text in cases:
        write(d, name + ".bin", blob)
    write(d, "cases.txt", "".join("%s|%d|%s\n" % (n, e, t) for n, _, e, t in cases).encode())


def rsa_material_pos(comps, name):
    pos = 0
    for n in RSA_STORE_ORDER:
        if n == name:
            return pos
        pos += len(comps[n])
    raise KeyError(name)


def make_raw(d, root):
    """Blobs without KM_TAG_ALGORITHM for the reader without parameters:
    versions 15, 20, 21 (salt: the version label alone) and 30 (no salt)."""
    material = os.urandom(40)
    params = [(0x30000000 | (4000 + k), k * 7) for k in range(20)]
    names = []
    for ver in (15, 20, 21):
        name = "raw_v%d" % ver
        write(d, name + ".bin", seal(root, ver, plaintext(material, params)))
        names.append(name)
    write(d, "raw.material", material)
    write(d, "raw.txt", ("\n".join(names) + "\n").encode())


def main():
    mode, d, root = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    {"valid": make_valid, "malformed": make_malformed, "raw": make_raw}[mode](d, root)


if __name__ == "__main__":
    main()
