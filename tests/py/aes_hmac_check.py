"""Independent checker of the AES and HMAC engine tests.

One case per line of the file named by the first argument, one answer per
line on standard output (hex, "-" for empty, "ERR" for a refused
decryption):
  aes enc|dec ecb|cbc|ctr|gcm pkcs7|none key iv data aad taglen
  hmac SHA256 key data
Byte values are hex, "-" for empty.
"""
import sys
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cases import answer as out, case_lines, field as h
for f in case_lines(open(sys.argv[1])):
    if f[0] == 'hmac':
        m = hmac.HMAC(h(f[2]), getattr(hashes, f[1])())
        m.update(h(f[3]))
        out(m.finalize())
        continue
    op, mode, pad, key, iv, data, aad, tl = f[1], f[2], f[3], h(f[4]), h(f[5]), h(f[6]), h(f[7]), int(f[8])
    alg = algorithms.AES(key)
    if mode == 'gcm':
        if op == 'enc':
            e = Cipher(alg, modes.GCM(iv)).encryptor()
            e.authenticate_additional_data(aad)
            ct = e.update(data) + e.finalize()
            out(ct + e.tag[:tl])
        else:
            try:
                d = Cipher(alg, modes.GCM(iv, data[-tl:], min_tag_length=tl)).decryptor()
                d.authenticate_additional_data(aad)
                out(d.update(data[:-tl]) + d.finalize())
            except InvalidTag:
                print('ERR')
        continue
    m = {'ecb': lambda: modes.ECB(), 'cbc': lambda: modes.CBC(iv), 'ctr': lambda: modes.CTR(iv)}[mode]()
    c = Cipher(alg, m)
    if op == 'enc':
        if pad == 'pkcs7':
            p = padding.PKCS7(128).padder()
            data = p.update(data) + p.finalize()
        e = c.encryptor()
        out(e.update(data) + e.finalize())
    else:
        d = c.decryptor()
        pt = d.update(data) + d.finalize()
        if pad == 'pkcs7':
            u = padding.PKCS7(128).unpadder()
            pt = u.update(pt) + u.finalize()
        out(pt)
