// The TA's own DER reader and writer against the library's template codec:
// comparisons shared by the unit tests and the differential fuzzer.
#pragma once

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/mem.h>

#include "core/km_types.h"
#include "keys/swd_key_blob.h"

namespace der_compare {

inline bool same_string(const ASN1_STRING *a, const ASN1_STRING *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->type == b->type && a->length == b->length &&
           (a->length == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(a->length)) == 0);
}

inline bool same_set(const STACK_OF(KM_PARAM) *a, const STACK_OF(KM_PARAM) *b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (sk_KM_PARAM_num(a) != sk_KM_PARAM_num(b)) return false;
    for (size_t k = 0; k < sk_KM_PARAM_num(a); k++) {
        const KM_PARAM *x = sk_KM_PARAM_value(a, k), *y = sk_KM_PARAM_value(b, k);
        if (!same_string(x->tag, y->tag) || !same_string(x->i, y->i) || !same_string(x->b, y->b) ||
            x->flags != y->flags)
            return false;
    }
    return true;
}

inline bool same(const KM_INDATA *a, const KM_INDATA *b) {
    return same_string(a->ver, b->ver) && same_string(a->km_ver, b->km_ver) && same_string(a->cmd, b->cmd) &&
           same_string(a->pid, b->pid) && same_string(a->int0, b->int0) && same_string(a->long0, b->long0) &&
           same_string(a->bin0, b->bin0) && same_string(a->bin1, b->bin1) && same_string(a->key, b->key) &&
           same_set(a->par, b->par) && a->flags == b->flags;
}

inline bool same(const KM_KEY_BLOB *a, const KM_KEY_BLOB *b) {
    return same_string(a->ver, b->ver) && same_string(a->key, b->key) && same_set(a->par, b->par);
}

inline bool same(const KM_EKEY_BLOB *a, const KM_EKEY_BLOB *b) {
    return same_string(a->enc_ver, b->enc_ver) && same_string(a->ekey, b->ekey) && same_set(a->enc_par, b->enc_par);
}

// One input through the TA's reader and the template decoder. True when both
// refuse it, or both give the same object after reading the same number of
// bytes. When `reader_out` is given and both decoded, it receives the
// reader's object (the caller frees it).
template <typename T>
bool same_decoding(const uint8_t *der, size_t len, T *(*reader)(T **, const unsigned char **, long),
                   const ASN1_ITEM *item, void (*free_fn)(T *), T **reader_out = nullptr) {
    const unsigned char *p1 = der, *p2 = der;
    T *t = reinterpret_cast<T *>(ASN1_item_d2i(nullptr, &p1, static_cast<long>(len), item));
    T *r = reader(nullptr, &p2, static_cast<long>(len));
    bool ok = (t == nullptr) == (r == nullptr) && (t == nullptr || (p1 == p2 && same(t, r)));
    free_fn(t);
    if (ok && reader_out != nullptr) {
        *reader_out = r;
    } else {
        free_fn(r);
    }
    return ok;
}

// True when the TA's encoder (`writer`) and the template encoder give the
// same bytes for obj (or both fail).
template <typename T>
bool same_encoding(T *obj, int (*writer)(T *, unsigned char **), const ASN1_ITEM *item) {
    unsigned char *a = nullptr, *b = nullptr;
    int na = writer(obj, &a);
    int nb = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(obj), &b, item);
    bool ok = (na <= 0 && nb <= 0) || (na == nb && std::memcmp(a, b, static_cast<size_t>(na)) == 0);
    OPENSSL_free(a);
    OPENSSL_free(b);
    return ok;
}

}  // namespace der_compare
