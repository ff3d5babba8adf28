"""Independent checker of certificate signing requests and certificates.

Usage: cert_ext_check.py CASES.json

CASES.json is a list of cases; each is an object with
  "der":       path of a DER CSR (or certificate when "cert" is true)
  "cert":      true for an X.509 certificate
  "pub":       path of a DER SubjectPublicKeyInfo the request must carry
  "subject":   the expected subject as rfc4514_string() writes it; every RDN
               must hold one attribute
  "exts":      the expected extensions, in order: [oid, expr] pairs, where
               expr is a Python expression giving a cryptography extension
               value (compared by public_bytes()) or bytes (compared raw),
               or null to skip the value; every extension must be
               non-critical
  "challenge": hex of the expected challengePassword (a PrintableString), or
               null when the request must have none
  "pluv":      the expected enterprise-platform properties: an object with
               any of "challenge", "id_attest" (texts), "creator" ([user,
               application, rights]), "administrators", "accessors" (lists
               of such triples, in any order); absent keys must be absent

Prints one line per case: OK or what differs. The DER is walked with a
small TLV reader of its own, so extension values are compared byte for byte
as the TA wrote them; the properties extension is decoded with pyasn1 and
encoded back, which also checks the DER order of its SET OF fields.
"""

import ipaddress  # noqa: F401  (used by the expressions)
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID as EKU  # noqa: F401
from pyasn1.codec.der import decoder, encoder
from pyasn1.type import char, namedtype, univ

from der_walk import children, explicit, tlv

PLUV_OID = "1.3.6.1.4.1.32473.11.3.23.7"
EXT_REQ_OID = "1.2.840.113549.1.9.14"
CHALLENGE_OID = "1.2.840.113549.1.9.7"


def oid_text(b):
    first = b[0]
    parts = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    v = 0
    for c in b[1:]:
        v = (v << 7) | (c & 0x7F)
        if not c & 0x80:
            parts.append(v)
            v = 0
    return ".".join(str(p) for p in parts)


def parse_extensions(b, start, end):
    """[(oid, critical, raw value)] of a SEQUENCE OF Extension's contents."""
    out = []
    for t, s, e in children(b, start, end):
        assert t == 0x30
        f = children(b, s, e)
        oid = oid_text(b[f[0][1]:f[0][2]])
        crit = False
        if len(f) == 3:
            assert f[1][0] == 0x01
            crit = b[f[1][1]] != 0
        v = f[-1]
        assert v[0] == 0x04
        out.append((oid, crit, b[v[1]:v[2]]))
    return out


def csr_facts(b):
    """Attributes [(oid, [(tag, raw value)])] and the extension request's
    extensions of a CSR."""
    _, s, e = tlv(b, 0)
    info = children(b, s, e)[0]
    f = children(b, info[1], info[2])
    assert f[0][0] == 0x02 and b[f[0][1]:f[0][2]] == b"\x00", "version 0"
    attrs, exts = [], None
    if len(f) > 3:
        assert f[3][0] == 0xA0
        for _, s2, e2 in children(b, f[3][1], f[3][2]):
            a = children(b, s2, e2)
            oid = oid_text(b[a[0][1]:a[0][2]])
            vals = [(t, b[s3:e3]) for t, s3, e3 in children(b, a[1][1], a[1][2])]
            attrs.append((oid, vals))
            if oid == EXT_REQ_OID:
                assert exts is None and len(vals) == 1
                t, s3, e3 = tlv(b, a[1][1])
                exts = parse_extensions(b, s3, e3)
    return attrs, exts


def cert_extensions(b):
    _, s, e = tlv(b, 0)
    tbs = children(b, s, e)[0]
    for t, s2, e2 in children(b, tbs[1], tbs[2]):
        if t == 0xA3:
            _, s3, e3 = tlv(b, s2)
            return parse_extensions(b, s3, e3)
    return []


class Accessor(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType("user", explicit(0, char.PrintableString())),
        namedtype.OptionalNamedType("application", explicit(1, char.PrintableString())),
        namedtype.OptionalNamedType("rights", explicit(2, univ.Enumerated())),
    )


class AccessorSet(univ.SetOf):
    componentType = Accessor()


class Properties(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType("challenge", explicit(0, char.PrintableString())),
        namedtype.OptionalNamedType("creator", explicit(1, Accessor())),
        namedtype.OptionalNamedType("administrators", explicit(2, AccessorSet())),
        namedtype.OptionalNamedType("accessors", explicit(3, AccessorSet())),
        namedtype.OptionalNamedType("id_attest", explicit(4, char.PrintableString())),
    )


def present(seq, name):
    return seq.getComponentByName(name, instantiate=False) is not univ.noValue


def triple(a):
    for f in ("user", "application", "rights"):
        if not present(a, f):
            raise AssertionError("ACCESSOR without " + f)
    return [bytes(a["user"]).decode("latin-1"), bytes(a["application"]).decode("latin-1"), int(a["rights"])]


def check_pluv(raw, want):
    props, rest = decoder.decode(raw, asn1Spec=Properties())
    if rest:
        return "trailing bytes after the properties"
    got = {}
    for f in ("challenge", "id_attest"):
        if present(props, f):
            got[f] = bytes(props[f]).decode("latin-1")
    if present(props, "creator"):
        got["creator"] = triple(props["creator"])
    for f in ("administrators", "accessors"):
        if present(props, f):
            got[f] = sorted(triple(a) for a in props[f])
    want = dict(want)
    for f in ("administrators", "accessors"):
        if f in want:
            want[f] = sorted(want[f])
    if got != want:
        return "properties %r, expected %r" % (got, want)
    # pyasn1's DER encoder sorts SET OF elements (and fills in the decoded
    # object, so this comes last).
    if encoder.encode(props) != raw:
        return "properties are not in DER (SET OF order): " + raw.hex()
    return None


def ku(mask):
    """keyUsage of a 9-bit mask (0x80 digitalSignature ... 0x01 encipherOnly,
    0x8000 decipherOnly)."""
    return x509.KeyUsage(
        digital_signature=bool(mask & 0x80), content_commitment=bool(mask & 0x40),
        key_encipherment=bool(mask & 0x20), data_encipherment=bool(mask & 0x10),
        key_agreement=bool(mask & 0x08), key_cert_sign=bool(mask & 0x04), crl_sign=bool(mask & 0x02),
        encipher_only=bool(mask & 0x01), decipher_only=bool(mask & 0x8000))


def check_exts(got, want):
    if [g[0] for g in got] != [w[0] for w in want]:
        return "extensions %r, expected %r" % ([g[0] for g in got], [w[0] for w in want])
    for (oid, crit, raw), (_, expr) in zip(got, want):
        if crit:
            return oid + " is critical"
        if expr is None:
            continue
        v = eval(expr)
        exp = v if isinstance(v, bytes) else v.public_bytes()
        if raw != exp:
            return "%s value %s, expected %s" % (oid, raw.hex(), exp.hex())
    return None


def check(c):
    der = open(c["der"], "rb").read()
    if c.get("cert"):
        obj = x509.load_der_x509_certificate(der)
        exts = cert_extensions(der)
    else:
        obj = x509.load_der_x509_csr(der)
        if not obj.is_signature_valid:
            return "signature does not verify"
        attrs, exts = csr_facts(der)
    if "pub" in c:
        spki = obj.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        if spki != open(c["pub"], "rb").read():
            return "public key differs from the export"
    if "subject" in c:
        if any(len(rdn) != 1 for rdn in obj.subject.rdns):
            return "an RDN with several attributes"
        if obj.subject.rfc4514_string() != c["subject"]:
            return "subject %r" % obj.subject.rfc4514_string()
    if "exts" in c:
        err = check_exts(exts or [], c["exts"])
        if err:
            return err
    if "pluv" in c:
        raw = [e[2] for e in exts or [] if e[0] == PLUV_OID]
        if len(raw) != 1:
            return "%d properties extensions" % len(raw)
        err = check_pluv(raw[0], c["pluv"])
        if err:
            return err
    if "challenge" in c:
        got = [vals for oid, vals in attrs if oid == CHALLENGE_OID]
        if c["challenge"] is None:
            if got:
                return "unexpected challengePassword"
        else:
            if len(got) != 1 or len(got[0]) != 1:
                return "challengePassword: %r" % got
            t, raw = got[0][0]
            if t != 0x13:
                return "challengePassword is not a PrintableString (tag %#x)" % t
            if raw != bytes.fromhex(c["challenge"]):
                return "challengePassword %s" % raw.hex()
    return "OK"


def main():
    for c in json.load(open(sys.argv[1])):
        try:
            print(check(c))
        except Exception as e:  # a malformed encoding is a failed case
            print("FAIL %s: %r" % (c.get("der"), e))


if __name__ == "__main__":
    main()
