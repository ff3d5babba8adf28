#!/usr/bin/python3
"""Independent checks of attestation certificates and their key-description
record: the public key-description schema (plus the kdf field [9]) decoded
with pyasn1, the certificate parsed and verified with cryptography, and the
unique id computed from the documented message and the host platform's
key derivation.

  attest_record.py record DER_FILE          the record
  attest_record.py cert CERT_FILE ISSUER_FILE   certificate checks and the
                                            record
Both print one line per value: a dotted path, "=", the value as JSON
(extensions as a list of {oid, critical} in certificate order).
  attest_record.py uid ROOT_KEY_HEX CREATED_MS AID_HEX RESET   the expected
                                            unique id, hex
"""

import hashlib
import hmac
import json
import struct
import sys

from pyasn1.codec.der import decoder, encoder
from pyasn1.type import namedtype, univ

import km_ref
from der_walk import explicit, tlv

# The platform's fixed salt of derived-key type 2 (a constant of the build).
FIXED_SALT = bytes.fromhex("5e219c0b7ad436e8114fa2936c07bd58c12a8e743fe0951d66b9024cd7883bf5")
RECORD_OID = "1.3.6.1.4.1.11129.2.1.17"


class RootOfTrust(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("verifiedBootKey", univ.OctetString()),
        namedtype.NamedType("deviceLocked", univ.Boolean()),
        namedtype.NamedType("verifiedBootState", univ.Enumerated()),
    )


def int_set():
    return univ.SetOf(componentType=univ.Integer())


# (field name, tag number, type factory)
AUTH_FIELDS = [
    ("purpose", 1, int_set), ("algorithm", 2, univ.Integer), ("keySize", 3, univ.Integer),
    ("digest", 5, int_set), ("padding", 6, int_set), ("kdf", 9, int_set), ("ecCurve", 10, univ.Integer),
    ("rsaPublicExponent", 200, univ.Integer), ("activeDateTime", 400, univ.Integer),
    ("originationExpireDateTime", 401, univ.Integer), ("usageExpireDateTime", 402, univ.Integer),
    ("noAuthRequired", 503, univ.Null), ("userAuthType", 504, univ.Integer), ("authTimeout", 505, univ.Integer),
    ("allowWhileOnBody", 506, univ.Null), ("allApplications", 600, univ.Null),
    ("applicationId", 601, univ.OctetString), ("creationDateTime", 701, univ.Integer),
    ("origin", 702, univ.Integer), ("rollbackResistant", 703, univ.Null), ("rootOfTrust", 704, RootOfTrust),
    ("osVersion", 705, univ.Integer), ("osPatchLevel", 706, univ.Integer),
    ("attestationApplicationId", 709, univ.OctetString), ("attestationIdBrand", 710, univ.OctetString),
    ("attestationIdDevice", 711, univ.OctetString), ("attestationIdProduct", 712, univ.OctetString),
    ("attestationIdSerial", 713, univ.OctetString), ("attestationIdImei", 714, univ.OctetString),
    ("attestationIdMeid", 715, univ.OctetString), ("attestationIdManufacturer", 716, univ.OctetString),
    ("attestationIdModel", 717, univ.OctetString),
]


class AuthorizationList(univ.Sequence):
    componentType = namedtype.NamedTypes(
        *[namedtype.OptionalNamedType(name, explicit(n, f())) for name, n, f in AUTH_FIELDS])


class KeyDescription(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("attestationVersion", univ.Integer()),
        namedtype.NamedType("attestationSecurityLevel", univ.Enumerated()),
        namedtype.NamedType("keymasterVersion", univ.Integer()),
        namedtype.NamedType("keymasterSecurityLevel", univ.Enumerated()),
        namedtype.NamedType("attestationChallenge", univ.OctetString()),
        namedtype.NamedType("uniqueId", univ.OctetString()),
        namedtype.NamedType("softwareEnforced", AuthorizationList()),
        namedtype.NamedType("teeEnforced", AuthorizationList()),
    )


def value(v):
    if isinstance(v, univ.SetOf):
        return [int(x) for x in v]
    if isinstance(v, univ.Null):
        return True
    if isinstance(v, univ.OctetString):
        return bytes(v).hex()
    if isinstance(v, RootOfTrust):
        return {"key": bytes(v["verifiedBootKey"]).hex(), "locked": bool(v["deviceLocked"]),
                "state": int(v["verifiedBootState"])}
    return int(v)


def auth_list(al):
    out = {}
    for name, _, _ in AUTH_FIELDS:
        if al[name].isValue:
            out[name] = value(al[name])
    return out


def decode_record(der):
    rec, rest = decoder.decode(der, asn1Spec=KeyDescription())
    return {
        "trailing": len(rest),
        "der_ok": encoder.encode(rec) == der,
        "attestationVersion": int(rec["attestationVersion"]),
        "attestationSecurityLevel": int(rec["attestationSecurityLevel"]),
        "keymasterVersion": int(rec["keymasterVersion"]),
        "keymasterSecurityLevel": int(rec["keymasterSecurityLevel"]),
        "challenge": bytes(rec["attestationChallenge"]).hex(),
        "uniqueId": bytes(rec["uniqueId"]).hex(),
        "sw": auth_list(rec["softwareEnforced"]),
        "tee": auth_list(rec["teeEnforced"]),
    }


def check_cert(cert_der, issuer_der):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

    cert = x509.load_der_x509_certificate(cert_der)
    issuer = x509.load_der_x509_certificate(issuer_der)
    ipub = issuer.public_key()
    verified = True
    try:
        if isinstance(ipub, rsa.RSAPublicKey):
            ipub.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), cert.signature_hash_algorithm)
        else:
            ipub.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    except Exception:
        verified = False
    exts = [{"oid": e.oid.dotted_string, "critical": e.critical} for e in cert.extensions]
    out = {
        "verified": verified,
        "version": cert.version.value,
        "serial": cert.serial_number,
        "issuer_is_subject_of_issuer": cert.issuer == issuer.subject,
        "issuer": cert.issuer.rfc4514_string(),
        "subject": cert.subject.rfc4514_string(),
        "not_before": int(cert.not_valid_before.timestamp()) if hasattr(cert, "not_valid_before") else None,
        "not_after": int(cert.not_valid_after.timestamp()),
        "issuer_not_before": int(issuer.not_valid_before.timestamp()),
        "issuer_not_after": int(issuer.not_valid_after.timestamp()),
        "sig_alg": cert.signature_algorithm_oid.dotted_string,
        "extensions": exts,
        "public_key": cert.public_key().public_bytes(serialization.Encoding.DER,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo).hex(),
    }
    # notBefore as the certificate encodes it (UTCTime 0x17 or GeneralizedTime 0x18).
    out["not_before_tag"] = not_before_tag(cert.tbs_certificate_bytes)
    for e in cert.extensions:
        if e.oid.dotted_string == "2.5.29.35":
            out["akid"] = e.value.key_identifier.hex()
        elif e.oid.dotted_string == "2.5.29.14":
            out["skid"] = e.value.digest.hex()
        elif e.oid.dotted_string == RECORD_OID:
            out["record"] = decode_record(e.value.value)
        elif e.oid.dotted_string == "2.5.29.15":
            out["key_usage_der"] = e.value.public_bytes().hex()
    try:
        out["issuer_ski"] = issuer.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest.hex()
    except x509.ExtensionNotFound:
        out["issuer_ski"] = None
    spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    out["expected_skid"] = hashlib.sha1(subject_public_key_bits(spki)).hexdigest()
    return out


def subject_public_key_bits(spki):
    """The contents of the BIT STRING of a SubjectPublicKeyInfo, without the
    unused-bits octet."""
    _, s, e = tlv(spki, 0)
    _, s1, e1 = tlv(spki, s)      # algorithm
    _, s2, e2 = tlv(spki, e1)     # subjectPublicKey
    return spki[s2 + 1:e2]


def not_before_tag(tbs):
    _, s, e = tlv(tbs, 0)
    pos = s
    t, a, b = tlv(tbs, pos)
    if t == 0xA0:               # version
        pos = b
    for _ in range(3):          # serial, signature, issuer
        _, a, pos = tlv(tbs, pos)
    _, vs, ve = tlv(tbs, pos)   # validity
    return tbs[vs]


def unique_id(root, created, aid, reset):
    key = km_ref.derive_key(root, FIXED_SALT)
    msg = struct.pack("<Q", created // 2592000000) + aid + bytes([reset]) + bytes(32)
    return hmac.new(key, msg, hashlib.sha256).digest()[:16]


def flat(obj, prefix=""):
    """One line per leaf: dotted path, "=", the value as JSON."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            flat(v, prefix + ("." if prefix else "") + k)
    else:
        print("%s=%s" % (prefix, json.dumps(obj)))


def main():
    if sys.argv[1] == "record":
        flat(decode_record(open(sys.argv[2], "rb").read()))
    elif sys.argv[1] == "cert":
        flat(check_cert(open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()))
    elif sys.argv[1] == "uid":
        print(unique_id(bytes.fromhex(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4]),
                        int(sys.argv[5])).hex())


if __name__ == "__main__":
    main()
