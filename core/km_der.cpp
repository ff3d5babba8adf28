// DER of the TA's own types, measured once and written once (see km_der.h).
#include "core/km_der.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <openssl/mem.h>

#include "core/zul.h"

namespace km {
namespace {

constexpr uint8_t kInteger = 0x02, kOctets = 0x04, kSequence = 0x30, kSet = 0x31, kContext = 0xa0;

size_t len_of_len(size_t n) { return n < 0x80 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : n <= 0xffffff ? 4 : 5; }
size_t tlv(size_t content) { return 1 + len_of_len(content) + content; }

uint8_t *put_header(uint8_t *p, uint8_t tag, size_t len) {
    *p++ = tag;
    size_t n = len_of_len(len);
    if (n == 1) {
        *p++ = static_cast<uint8_t>(len);
        return p;
    }
    *p++ = static_cast<uint8_t>(0x80 | (n - 1));
    for (size_t k = n - 1; k-- > 0;) *p++ = static_cast<uint8_t>(len >> (8 * k));
    return p;
}

// Content length of an INTEGER as the library writes it; 0 when it cannot.
size_t int_content(const ASN1_INTEGER *a) {
    if (a == nullptr) return 0;
    int n = i2c_ASN1_INTEGER(a, nullptr);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

uint8_t *put_int(uint8_t *p, const ASN1_INTEGER *a) {
    p = put_header(p, kInteger, int_content(a));
    i2c_ASN1_INTEGER(a, &p);
    return p;
}

size_t octets_content(const ASN1_OCTET_STRING *s) { return s->length > 0 ? static_cast<size_t>(s->length) : 0; }

uint8_t *put_octets(uint8_t *p, const ASN1_OCTET_STRING *s) {
    size_t n = octets_content(s);
    p = put_header(p, kOctets, n);
    if (n > 0) memcpy(p, s->data, n);
    return p + n;
}

// [tag_no] EXPLICIT around an INTEGER or an OCTET STRING.
size_t explicit_int_size(const ASN1_INTEGER *a) { return tlv(tlv(int_content(a))); }
size_t explicit_octets_size(const ASN1_OCTET_STRING *s) { return tlv(tlv(octets_content(s))); }

uint8_t *put_explicit_int(uint8_t *p, unsigned tag_no, const ASN1_INTEGER *a) {
    p = put_header(p, static_cast<uint8_t>(kContext | tag_no), tlv(int_content(a)));
    return put_int(p, a);
}

uint8_t *put_explicit_octets(uint8_t *p, unsigned tag_no, const ASN1_OCTET_STRING *s) {
    p = put_header(p, static_cast<uint8_t>(kContext | tag_no), tlv(octets_content(s)));
    return put_octets(p, s);
}

// The content of one KM_PARAM SEQUENCE; 0 when it is not taken.
size_t param_body(const KM_PARAM *p) {
    if (p == nullptr || int_content(p->tag) == 0) return 0;
    if (p->i != nullptr && int_content(p->i) == 0) return 0;
    return tlv(int_content(p->tag)) + (p->i != nullptr ? explicit_int_size(p->i) : 0) +
           (p->b != nullptr ? explicit_octets_size(p->b) : 0);
}

uint8_t *put_param(uint8_t *out, const KM_PARAM *p, size_t body) {
    out = put_header(out, kSequence, body);
    out = put_int(out, p->tag);
    if (p->i != nullptr) out = put_explicit_int(out, 0, p->i);
    if (p->b != nullptr) out = put_explicit_octets(out, 1, p->b);
    return out;
}

// DER order: by the bytes, a shorter encoding first when it is a prefix.
int compare_der(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    size_t n = alen < blen ? alen : blen;
    int c = n > 0 ? memcmp(a, b, n) : 0;
    if (c != 0) return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

}  // namespace

ParamSetDer::~ParamSetDer() {
    if (scratch_ != nullptr) {
        zul_wipe(scratch_, static_cast<long>(content_));
        if (scratch_ != inline_scratch_) OPENSSL_free(scratch_);
    }
    if (elements_ != inline_elements_) OPENSSL_free(elements_);
}

bool ParamSetDer::measure(const STACK_OF(KM_PARAM) *set) {
    size_t n = sk_KM_PARAM_num(set);
    content_ = 0;
    count_ = 0;
    for (size_t k = 0; k < n; k++) {
        size_t body = param_body(sk_KM_PARAM_value(set, k));
        if (body == 0) return false;
        content_ += tlv(body);
    }
    set_ = set;
    if (n < 2) {
        // Nothing to sort: written straight from the set.
        count_ = n;
        return true;
    }
    elements_ = n <= sizeof inline_elements_ / sizeof inline_elements_[0]
                    ? inline_elements_
                    : static_cast<Element *>(OPENSSL_malloc(n * sizeof(Element)));
    scratch_ = content_ <= sizeof inline_scratch_ ? inline_scratch_ : static_cast<uint8_t *>(OPENSSL_malloc(content_));
    if (elements_ == nullptr || scratch_ == nullptr) return false;
    uint8_t *at = scratch_;
    for (size_t k = 0; k < n; k++) {
        const KM_PARAM *p = sk_KM_PARAM_value(set, k);
        uint8_t *end = put_param(at, p, param_body(p));
        elements_[k] = {at, static_cast<size_t>(end - at)};
        at = end;
    }
    count_ = n;
    qsort(elements_, n, sizeof(Element), [](const void *x, const void *y) {
        const Element *a = static_cast<const Element *>(x), *b = static_cast<const Element *>(y);
        return compare_der(a->der, a->len, b->der, b->len);
    });
    return true;
}

void ParamSetDer::write(uint8_t *out) const {
    if (count_ == 1) {
        const KM_PARAM *p = sk_KM_PARAM_value(set_, 0);
        put_param(out, p, param_body(p));
        return;
    }
    for (size_t k = 0; k < count_; k++) {
        memcpy(out, elements_[k].der, elements_[k].len);
        out += elements_[k].len;
    }
}

bool OutDataDer::measure(const KM_OUTDATA *m) {
    msg_ = m;
    if (m == nullptr || m->log != nullptr) return false;
    const ASN1_INTEGER *heads[] = {m->ver, m->cmd, m->pid, m->err};
    body_ = 0;
    for (const ASN1_INTEGER *h : heads) {
        if (int_content(h) == 0) return false;
        body_ += tlv(int_content(h));
    }
    for (const ASN1_INTEGER *v : {m->int0, m->long0}) {
        if (v == nullptr) continue;
        if (int_content(v) == 0) return false;
        body_ += explicit_int_size(v);
    }
    for (const ASN1_OCTET_STRING *v : {m->bin0, m->bin1})
        if (v != nullptr) body_ += explicit_octets_size(v);
    if (m->par != nullptr) {
        if (!par_.measure(m->par)) return false;
        body_ += tlv(tlv(par_.content_size()));
    }
    size_ = tlv(body_);
    return true;
}

void OutDataDer::write(uint8_t *out) const {
    const KM_OUTDATA *m = msg_;
    out = put_header(out, kSequence, body_);
    for (const ASN1_INTEGER *h : {m->ver, m->cmd, m->pid, m->err}) out = put_int(out, h);
    if (m->int0 != nullptr) out = put_explicit_int(out, 0, m->int0);
    if (m->long0 != nullptr) out = put_explicit_int(out, 1, m->long0);
    if (m->bin0 != nullptr) out = put_explicit_octets(out, 2, m->bin0);
    if (m->bin1 != nullptr) out = put_explicit_octets(out, 3, m->bin1);
    if (m->par != nullptr) {
        out = put_header(out, kContext | 4, tlv(par_.content_size()));
        out = put_header(out, kSet, par_.content_size());
        par_.write(out);
    }
}

bool BlobDer::measure(const ASN1_INTEGER *ver, const ASN1_OCTET_STRING *bytes, const STACK_OF(KM_PARAM) *set,
                      SetForm form) {
    ver_ = ver;
    bytes_ = bytes;
    set_ = set;
    form_ = form;
    if (int_content(ver) == 0 || bytes == nullptr) return false;
    if (set == nullptr && form == SetForm::kPlainRequired) return false;
    body_ = tlv(int_content(ver)) + tlv(octets_content(bytes));
    if (set != nullptr) {
        if (!par_.measure(set)) return false;
        size_t set_tlv = tlv(par_.content_size());
        body_ += form == SetForm::kExplicitOptional ? tlv(set_tlv) : set_tlv;
    }
    size_ = tlv(body_);
    return true;
}

void BlobDer::write(uint8_t *out) const {
    out = put_header(out, kSequence, body_);
    out = put_int(out, ver_);
    out = put_octets(out, bytes_);
    if (set_ == nullptr) return;
    if (form_ == SetForm::kExplicitOptional) out = put_header(out, kContext | 0, tlv(par_.content_size()));
    out = put_header(out, kSet, par_.content_size());
    par_.write(out);
}

}  // namespace km
