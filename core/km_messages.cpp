// KM_PARAM, KM_INDATA and KM_OUTDATA on the crypto library's template codec,
// their callbacks, and the constructors and readers of their values.
#include "core/km_types.h"

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include <openssl/mem.h>

#include "core/km_der.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

int km_param_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_PARAM *p = reinterpret_cast<KM_PARAM *>(*pval);
    switch (op) {
    case ASN1_OP_NEW_POST: p->flags = 0; break;
    case ASN1_OP_FREE_PRE:
        if (p->flags & KM_PARAM_FLAG_HIDDEN) km::wipe_octets(p->b != nullptr ? p->b : p->i);
        break;
    default: break;
    }
    return 1;
}

int km_indata_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_INDATA *in = reinterpret_cast<KM_INDATA *>(*pval);
    switch (op) {
    case ASN1_OP_NEW_POST:
        in->flags = 0;
        if (!ASN1_INTEGER_set(in->pid, 0)) return 0;
        break;
    case ASN1_OP_D2I_POST:
        in->flags = 0;
        if (km_mark_hidden_tags(in->par) != 0) {
            KM_LOG_ERR("%skm_mark_hidden_tags() failed");
            return 0;
        }
        // The upgrade mark is the TA's own: only the upgrade handler sets it.
        if (km_del_tag(in->par, KM_TAG_EKEY_BLOB_DO_UPGRADE) < 0) return 0;
        break;
    case ASN1_OP_FREE_PRE:
        // The byte strings may carry key material: always wiped.
        km::wipe_octets(in->bin0);
        km::wipe_octets(in->bin1);
        km::wipe_octets(in->key);
        break;
    default: break;
    }
    return 1;
}

int km_outdata_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    KM_OUTDATA *out = reinterpret_cast<KM_OUTDATA *>(*pval);
    switch (op) {
    case ASN1_OP_NEW_POST:
        out->flags = 0;
        if (!ASN1_INTEGER_set(out->err, KM_ERROR_SECURE_HW_COMMUNICATION_FAILED)) return 0;
        break;
    case ASN1_OP_D2I_POST: out->flags = 0; break;
    case ASN1_OP_FREE_PRE:
        km::wipe_octets(out->bin0);
        km::wipe_octets(out->bin1);
        break;
    default: break;
    }
    return 1;
}

}  // namespace

// clang-format off
ASN1_SEQUENCE_cb(KM_PARAM, km_param_cb) = {
    ASN1_SIMPLE(KM_PARAM, tag, ASN1_INTEGER),
    ASN1_EXP_OPT(KM_PARAM, i, ASN1_INTEGER, 0),
    ASN1_EXP_OPT(KM_PARAM, b, ASN1_OCTET_STRING, 1),
} ASN1_SEQUENCE_END_cb(KM_PARAM, KM_PARAM)
// clang-format on

// clang-format off
ASN1_SEQUENCE_cb(KM_INDATA, km_indata_cb) = {
    ASN1_SIMPLE(KM_INDATA, ver, ASN1_INTEGER),
    ASN1_SIMPLE(KM_INDATA, km_ver, ASN1_INTEGER),
    ASN1_SIMPLE(KM_INDATA, cmd, ASN1_INTEGER),
    ASN1_SIMPLE(KM_INDATA, pid, ASN1_INTEGER),
    ASN1_EXP_OPT(KM_INDATA, int0, ASN1_INTEGER, 0),
    ASN1_EXP_OPT(KM_INDATA, long0, ASN1_INTEGER, 1),
    ASN1_EXP_OPT(KM_INDATA, bin0, ASN1_OCTET_STRING, 2),
    ASN1_EXP_OPT(KM_INDATA, bin1, ASN1_OCTET_STRING, 3),
    ASN1_EXP_OPT(KM_INDATA, key, ASN1_OCTET_STRING, 4),
    ASN1_EXP_SET_OF_OPT(KM_INDATA, par, KM_PARAM, 8),
} ASN1_SEQUENCE_END_cb(KM_INDATA, KM_INDATA)
// clang-format on

// clang-format off
ASN1_SEQUENCE_cb(KM_OUTDATA, km_outdata_cb) = {
    ASN1_SIMPLE(KM_OUTDATA, ver, ASN1_INTEGER),
    ASN1_SIMPLE(KM_OUTDATA, cmd, ASN1_INTEGER),
    ASN1_SIMPLE(KM_OUTDATA, pid, ASN1_INTEGER),
    ASN1_SIMPLE(KM_OUTDATA, err, ASN1_INTEGER),
    ASN1_EXP_OPT(KM_OUTDATA, int0, ASN1_INTEGER, 0),
    ASN1_EXP_OPT(KM_OUTDATA, long0, ASN1_INTEGER, 1),
    ASN1_EXP_OPT(KM_OUTDATA, bin0, ASN1_OCTET_STRING, 2),
    ASN1_EXP_OPT(KM_OUTDATA, bin1, ASN1_OCTET_STRING, 3),
    ASN1_EXP_SET_OF_OPT(KM_OUTDATA, par, KM_PARAM, 4),
    ASN1_IMP_SEQUENCE_OF_OPT(KM_OUTDATA, log, ASN1_OCTET_STRING, 5),
} ASN1_SEQUENCE_END_cb(KM_OUTDATA, KM_OUTDATA)
// clang-format on

IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(KM_PARAM, KM_PARAM, KM_PARAM)

extern "C" {

// A parameter as the template makes one (an empty tag INTEGER, no value,
// flags 0) and freed as the template frees one (the callback's wipe of a
// hidden value first), without the template walker: parameters are made and
// freed by the dozen in every request. Objects of either kind pass freely
// between these and the template code.
KM_PARAM *KM_PARAM_new(void) {
    KM_PARAM *p = static_cast<KM_PARAM *>(OPENSSL_malloc(sizeof(KM_PARAM)));
    if (p == nullptr) return nullptr;
    memset(p, 0, sizeof *p);
    if ((p->tag = ASN1_INTEGER_new()) == nullptr) {
        OPENSSL_free(p);
        return nullptr;
    }
    return p;
}

void KM_PARAM_free(KM_PARAM *p) {
    if (p == nullptr) return;
    if (p->flags & KM_PARAM_FLAG_HIDDEN) km::wipe_octets(p->b != nullptr ? p->b : p->i);
    ASN1_INTEGER_free(p->tag);
    ASN1_INTEGER_free(p->i);
    ASN1_OCTET_STRING_free(p->b);
    OPENSSL_free(p);
}

// A request in strict DER is read by the TA's own reader (core/km_der.h),
// then given what the template decoder's callback gives it (the hidden tags
// marked, the upgrade mark removed); anything else is the template
// decoder's.
KM_INDATA *d2i_KM_INDATA(KM_INDATA **a, const unsigned char **in, long len) {
    if (a == nullptr && in != nullptr && *in != nullptr && len > 0) {
        CBS cbs, seq;
        CBS_init(&cbs, *in, static_cast<size_t>(len));
        // Every required field is read into the record, so it starts empty.
        KM_INDATA *m = km::read_sequence(&cbs, &seq) ? km::new_zeroed_record<KM_INDATA>() : nullptr;
        if (m != nullptr && km::read_integer(&seq, &m->ver) && km::read_integer(&seq, &m->km_ver) &&
            km::read_integer(&seq, &m->cmd) && km::read_integer(&seq, &m->pid) &&
            km::read_explicit_integer(&seq, 0, &m->int0) && km::read_explicit_integer(&seq, 1, &m->long0) &&
            km::read_explicit_octets(&seq, 2, &m->bin0) && km::read_explicit_octets(&seq, 3, &m->bin1) &&
            km::read_explicit_octets(&seq, 4, &m->key) && km::read_explicit_param_set(&seq, 8, &m->par) &&
            seq.len == 0) {
            ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(m);
            if (!km_indata_cb(ASN1_OP_D2I_POST, &v, ASN1_ITEM_rptr(KM_INDATA), nullptr)) {
                KM_INDATA_free(m);
                return nullptr;
            }
            *in = cbs.data;
            return m;
        }
        KM_INDATA_free(m);
    }
    return reinterpret_cast<KM_INDATA *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, ASN1_ITEM_rptr(KM_INDATA)));
}

int i2d_KM_INDATA(KM_INDATA *a, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(a), out, ASN1_ITEM_rptr(KM_INDATA));
}

// Both messages are made as the template makes them (the required fields,
// then the callback's defaults) and freed as the template frees them (the
// callback's wipes first, then every field), without its walker.
KM_INDATA *KM_INDATA_new(void) {
    KM_INDATA *m = km::new_zeroed_record<KM_INDATA>();
    if (m == nullptr) return nullptr;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(m);
    if ((m->ver = ASN1_INTEGER_new()) == nullptr || (m->km_ver = ASN1_INTEGER_new()) == nullptr ||
        (m->cmd = ASN1_INTEGER_new()) == nullptr || (m->pid = ASN1_INTEGER_new()) == nullptr ||
        !km_indata_cb(ASN1_OP_NEW_POST, &v, ASN1_ITEM_rptr(KM_INDATA), nullptr)) {
        KM_INDATA_free(m);
        return nullptr;
    }
    return m;
}

void KM_INDATA_free(KM_INDATA *m) {
    if (m == nullptr) return;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(m);
    km_indata_cb(ASN1_OP_FREE_PRE, &v, ASN1_ITEM_rptr(KM_INDATA), nullptr);
    for (ASN1_INTEGER *i : {m->ver, m->km_ver, m->cmd, m->pid, m->int0, m->long0}) ASN1_INTEGER_free(i);
    for (ASN1_OCTET_STRING *o : {m->bin0, m->bin1, m->key}) ASN1_OCTET_STRING_free(o);
    sk_KM_PARAM_pop_free(m->par, KM_PARAM_free);
    OPENSSL_free(m);
}

KM_OUTDATA *KM_OUTDATA_new(void) {
    KM_OUTDATA *m = km::new_zeroed_record<KM_OUTDATA>();
    if (m == nullptr) return nullptr;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(m);
    if ((m->ver = ASN1_INTEGER_new()) == nullptr || (m->cmd = ASN1_INTEGER_new()) == nullptr ||
        (m->pid = ASN1_INTEGER_new()) == nullptr || (m->err = ASN1_INTEGER_new()) == nullptr ||
        !km_outdata_cb(ASN1_OP_NEW_POST, &v, ASN1_ITEM_rptr(KM_OUTDATA), nullptr)) {
        KM_OUTDATA_free(m);
        return nullptr;
    }
    return m;
}

void KM_OUTDATA_free(KM_OUTDATA *m) {
    if (m == nullptr) return;
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(m);
    km_outdata_cb(ASN1_OP_FREE_PRE, &v, ASN1_ITEM_rptr(KM_OUTDATA), nullptr);
    for (ASN1_INTEGER *i : {m->ver, m->cmd, m->pid, m->err, m->int0, m->long0}) ASN1_INTEGER_free(i);
    for (ASN1_OCTET_STRING *o : {m->bin0, m->bin1}) ASN1_OCTET_STRING_free(o);
    sk_KM_PARAM_pop_free(m->par, KM_PARAM_free);
    sk_ASN1_OCTET_STRING_pop_free(m->log, ASN1_OCTET_STRING_free);
    OPENSSL_free(m);
}

KM_OUTDATA *d2i_KM_OUTDATA(KM_OUTDATA **a, const unsigned char **in, long len) {
    return reinterpret_cast<KM_OUTDATA *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, ASN1_ITEM_rptr(KM_OUTDATA)));
}

// The answer never carries internal or hidden parameters: they are removed
// before it is encoded, and the encoding fails when they cannot be.
int i2d_KM_OUTDATA(KM_OUTDATA *a, unsigned char **out) {
    if (a == nullptr) return -1;
    if (km_del_tags_by_flag(a->par, KM_PARAM_FLAG_INTERNAL | KM_PARAM_FLAG_HIDDEN) != 0) {
        KM_LOG_ERR("%skm_del_tags_by_flag() failed");
        return -1;
    }
    km::OutDataDer der;
    if (der.measure(a)) {
        if (der.size() > INT32_MAX) return -1;
        int n = static_cast<int>(der.size());
        if (out == nullptr) return n;
        if (*out != nullptr) {
            der.write(*out);
            *out += n;
            return n;
        }
        unsigned char *buf = static_cast<unsigned char *>(OPENSSL_malloc(der.size()));
        if (buf == nullptr) return -1;
        der.write(buf);
        *out = buf;
        return n;
    }
    // What the writer does not take goes through the template encoder.
    ASN1_VALUE *v = reinterpret_cast<ASN1_VALUE *>(a);
    if (out == nullptr || *out != nullptr) return ASN1_item_i2d(v, out, ASN1_ITEM_rptr(KM_OUTDATA));
    // Measured, then written into a buffer of our own: the library's
    // allocating form loses its buffer when the second pass fails.
    int n = ASN1_item_i2d(v, nullptr, ASN1_ITEM_rptr(KM_OUTDATA));
    if (n <= 0) return n;
    unsigned char *buf = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(n)));
    unsigned char *p = buf;
    if (buf == nullptr || ASN1_item_i2d(v, &p, ASN1_ITEM_rptr(KM_OUTDATA)) != n) {
        OPENSSL_free(buf);
        return -1;
    }
    *out = buf;
    return n;
}

int km_mark_hidden_tags(STACK_OF(KM_PARAM) *set) {
    int n = static_cast<int>(sk_KM_PARAM_num(set));
    for (int k = 0; k < n; k++) {
        KM_PARAM *p = sk_KM_PARAM_value(set, static_cast<size_t>(k));
        uint32_t tag;
        if (p == nullptr || km_param_tag_word(p, &tag) != 0) return -1;
        if (km_is_hidden_tag(tag)) p->flags |= KM_PARAM_FLAG_HIDDEN;
    }
    return 0;
}

int km_del_tags_by_flag(STACK_OF(KM_PARAM) *set, uint32_t mask) {
    int r = km_del_params_if(
        set, [](const KM_PARAM *p, uint32_t m) { return (p->flags & m) != 0 ? 1 : 0; }, mask);
    return r < 0 ? -1 : 0;
}

ASN1_INTEGER *km_set_ASN1_INTEGER(uint32_t v) {
    ASN1_INTEGER *a = ASN1_INTEGER_new();
    if (a == nullptr) {
        KM_LOG_ERR("%sASN1_INTEGER_new() failed");
        return nullptr;
    }
    if (!ASN1_INTEGER_set(a, static_cast<int32_t>(v))) {
        KM_LOG_ERR("%sASN1_INTEGER_set() failed");
        ASN1_INTEGER_free(a);
        return nullptr;
    }
    return a;
}

int km_ASN1_INTEGER_set_u64(ASN1_INTEGER *a, uint64_t v) {
    uint8_t be[8];
    int start = 7;
    for (int k = 0; k < 8; k++) be[k] = static_cast<uint8_t>(v >> (8 * (7 - k)));
    for (int k = 0; k < 8; k++) {
        if (be[k] != 0) {
            start = k;
            break;
        }
    }
    if (!ASN1_STRING_set(a, be + start, 8 - start)) return -1;
    a->type = V_ASN1_INTEGER;
    return 0;
}

ASN1_INTEGER *km_set_ASN1_INTEGER_u64(uint64_t v) {
    ASN1_INTEGER *a = ASN1_INTEGER_new();
    if (a == nullptr) return nullptr;
    if (km_ASN1_INTEGER_set_u64(a, v) != 0) {
        ASN1_INTEGER_free(a);
        return nullptr;
    }
    return a;
}

ASN1_OCTET_STRING *km_set_ASN1_OCTET_STRING(const uint8_t *data, size_t len) {
    if (len > KM_MAX_OUT_OCTETS) {
        KM_LOG_ERR("%sinvalid len: %zu > %d", len, KM_MAX_OUT_OCTETS);
        return nullptr;
    }
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    if (s == nullptr) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_new() failed");
        return nullptr;
    }
    if (!ASN1_OCTET_STRING_set(s, data, static_cast<int>(len))) {
        KM_LOG_ERR("%sASN1_OCTET_STRING_set() failed");
        ASN1_OCTET_STRING_free(s);
        return nullptr;
    }
    return s;
}

int km_ASN1_INTEGER_len(const ASN1_INTEGER *a) {
    if (a == nullptr) return 0;
    return a->length > 0 ? a->length : 1;
}

int km_get_ASN1_INTEGER(const ASN1_INTEGER *a, uint32_t *out) {
    // A 32-bit integer: at most 4 magnitude bytes and within the signed
    // 32-bit range. The library's reading is 64 bits wide here, so a value
    // outside the range would otherwise wrap into a valid one (-(2^32 - 2)
    // into 2).
    if (a == nullptr || a->length > 4) return -1;
    int64_t v = ASN1_INTEGER_get(a);
    if (v < INT32_MIN || v > INT32_MAX || v == -1) return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}

int km_get_ASN1_BOOL(const ASN1_INTEGER *a, uint8_t *out) {
    uint32_t v;
    if (km_get_ASN1_INTEGER(a, &v) != 0 || v > 1) return -1;
    *out = static_cast<uint8_t>(v);
    return 0;
}

int km_ASN1_INTEGER_to_u64(const ASN1_INTEGER *a, uint64_t *out) {
    if (a == nullptr || a->type != V_ASN1_INTEGER || a->length > 8) return 0;
    *out = 0;
    if (a->length <= 0 || a->data == nullptr) return 1;
    uint64_t v = 0;
    for (int k = 0; k < a->length; k++) v = (v << 8) | a->data[k];
    *out = v;
    return 1;
}

int km_get_ASN1_INTEGER_u64(const ASN1_INTEGER *a, uint64_t *out) { return km_ASN1_INTEGER_to_u64(a, out) ? 0 : -1; }

int km_get_ASN1_OCTET_STRING(const ASN1_OCTET_STRING *s, km_blob *blob, uint32_t *out_len) {
    if (s == nullptr || blob == nullptr || s->length < 0) return -1;
    uint32_t len = static_cast<uint32_t>(s->length);
    if (out_len != nullptr) *out_len = len;
    if (len == 0) return 0;
    if (blob->data == nullptr) {
        blob->data = static_cast<uint8_t *>(TEE_Malloc(len, TEE_MALLOC_FILL_ZERO));
        if (blob->data == nullptr) return -1;
    }
    memcpy(blob->data, s->data, len);
    return 0;
}

}  // extern "C"
