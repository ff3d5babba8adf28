"""Independent checker of the RSA and EC engine tests.

One case per line of the file named by the first argument, each answered on
standard output by "OK" or a failure text. Keys, messages and signatures are
files; signatures and ciphertexts made here are written to the named output
file:
  rsa-verify pkcs1|pss|raw|pkcs1raw DIGEST PUB MSG SIG
  rsa-sign pkcs1|pss|raw|pkcs1raw DIGEST PRIV MSG OUT
  rsa-encrypt oaep|oaep-mgf-same|pkcs1 DIGEST PUB MSG OUT
  rsa-decrypt oaep|pkcs1|raw DIGEST PRIV CT OUT
  ec-verify DIGEST PUB MSG SIG
  ec-sign DIGEST PRIV MSG OUT
raw is the unpadded block of the message, pkcs1raw its PKCS#1 type 1
padding without a DigestInfo. PUB is a DER SubjectPublicKeyInfo, PRIV a PEM
private key.
"""
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, ec, utils

H = {'md5': hashes.MD5, 'sha1': hashes.SHA1, 'sha224': hashes.SHA224,
     'sha256': hashes.SHA256, 'sha384': hashes.SHA384, 'sha512': hashes.SHA512}
BY_LEN = {28: hashes.SHA224, 32: hashes.SHA256, 48: hashes.SHA384, 64: hashes.SHA512}

def rd(p): return open(p, 'rb').read()
def wr(p, b): open(p, 'wb').write(b)
def pub(p): return serialization.load_der_public_key(rd(p))
def priv(p): return serialization.load_pem_private_key(rd(p), None)
def modlen(n): return (n.bit_length() + 7) // 8
def pss(d): return padding.PSS(padding.MGF1(H[d]()), H[d]().digest_size)
def oaep(d, mgf='sha1'): return padding.OAEP(padding.MGF1(H[mgf]()), H[d](), None)
def ecalg(d, m): return ec.ECDSA(utils.Prehashed(BY_LEN[len(m)]())) if d == 'none' else ec.ECDSA(H[d]())
def type1(m, k): return b'\x00\x01' + b'\xff' * (k - 3 - len(m)) + b'\x00' + m

def case(w):
    op = w[0]
    if op == 'rsa-verify':
        pad, d, k, m, s = w[1], w[2], pub(w[3]), rd(w[4]), rd(w[5])
        pn = k.public_numbers(); L = modlen(pn.n)
        if pad == 'pkcs1': k.verify(s, m, padding.PKCS1v15(), H[d]())
        elif pad == 'pss': k.verify(s, m, pss(d), H[d]())
        else:
            if len(s) != L: return 'bad length %d' % len(s)
            em = pow(int.from_bytes(s, 'big'), pn.e, pn.n).to_bytes(L, 'big')
            want = m.rjust(L, b'\x00') if pad == 'raw' else type1(m, L)
            if em != want: return 'mismatch'
    elif op == 'rsa-sign':
        pad, d, k, m = w[1], w[2], priv(w[3]), rd(w[4])
        pn = k.private_numbers(); n = pn.public_numbers.n; L = modlen(n)
        if pad == 'pkcs1': s = k.sign(m, padding.PKCS1v15(), H[d]())
        elif pad == 'pss': s = k.sign(m, pss(d), H[d]())
        else:
            em = m.rjust(L, b'\x00') if pad == 'raw' else type1(m, L)
            s = pow(int.from_bytes(em, 'big'), pn.d, n).to_bytes(L, 'big')
        wr(w[5], s)
    elif op == 'rsa-encrypt':
        pad, d, k, m = w[1], w[2], pub(w[3]), rd(w[4])
        if pad == 'oaep': c = k.encrypt(m, oaep(d))
        elif pad == 'oaep-mgf-same': c = k.encrypt(m, oaep(d, d))
        else: c = k.encrypt(m, padding.PKCS1v15())
        wr(w[5], c)
    elif op == 'rsa-decrypt':
        pad, d, k, c = w[1], w[2], priv(w[3]), rd(w[4])
        pn = k.private_numbers(); n = pn.public_numbers.n
        if pad == 'oaep': m = k.decrypt(c, oaep(d))
        elif pad == 'pkcs1': m = k.decrypt(c, padding.PKCS1v15())
        else: m = pow(int.from_bytes(c, 'big'), pn.d, n).to_bytes(modlen(n), 'big')
        wr(w[5], m)
    elif op == 'ec-verify':
        d, k, m, s = w[1], pub(w[2]), rd(w[3]), rd(w[4])
        k.verify(s, m, ecalg(d, m))
    elif op == 'ec-sign':
        d, k, m = w[1], priv(w[2]), rd(w[3])
        wr(w[4], k.sign(m, ecalg(d, m)))
    else:
        return 'unknown ' + op
    return 'OK'

for line in open(sys.argv[1]).read().splitlines():
    try:
        print(case(line.split()))
    except Exception as e:
        print('FAIL %s: %r' % (line, e))
