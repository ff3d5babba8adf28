// DER of the TA's own types, measured once and written once (see km_der.h).
#include "core/km_der.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <openssl/mem.h>

#include "core/zul.h"

namespace km {
namespace {

// kContext is the context-specific class with the constructed bit; a field number is ORed into it,
// which works for numbers below 31.
constexpr uint8_t kInteger = 0x02, kOctets = 0x04, kSequence = 0x30, kSet = 0x31, kContext = 0xa0;

// Size of the whole length field, its first byte included: 1 for 127, 2 for 200 (81 c8), 3 for 300
// (82 01 2c). The last case covers lengths up to 0xffffffff.
size_t len_of_len(size_t n) { return n < 0x80 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : n <= 0xffffff ? 4 : 5; }
// Size of a complete element with a one-byte identifier: 3 content bytes take 5, 200 take 203.
size_t tlv(size_t content) { return 1 + len_of_len(content) + content; }

// Must write exactly the 1 + len_of_len(len) bytes that tlv() counts, because the callers reserve
// space by that sum.
uint8_t *put_header(uint8_t *p, uint8_t tag, size_t len) {
    *p++ = tag;
    size_t n = len_of_len(len);
    if (n == 1) {
        *p++ = static_cast<uint8_t>(len);
        return p;
    }
    *p++ = static_cast<uint8_t>(0x80 | (n - 1));
    // Big-endian, without leading zeros: for 300, n is 3 and the bytes after 82 are 01 and 2c.
    for (size_t k = n - 1; k-- > 0;) *p++ = static_cast<uint8_t>(len >> (8 * k));
    return p;
}

// Content length of an INTEGER as the library writes it; 0 when it cannot.
size_t int_content(const ASN1_INTEGER *a) {
    if (a == nullptr) return 0;
    // With a null output pointer the library only reports the content length and writes nothing.
    int n = i2c_ASN1_INTEGER(a, nullptr);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

uint8_t *put_int(uint8_t *p, const ASN1_INTEGER *a) {
    p = put_header(p, kInteger, int_content(a));
    // The library moves p past the content it writes, so p is then the end of the element.
    i2c_ASN1_INTEGER(a, &p);
    return p;
}

// s must not be null; the callers test optional fields before they come here.
size_t octets_content(const ASN1_OCTET_STRING *s) { return s->length > 0 ? static_cast<size_t>(s->length) : 0; }

uint8_t *put_octets(uint8_t *p, const ASN1_OCTET_STRING *s) {
    size_t n = octets_content(s);
    p = put_header(p, kOctets, n);
    // An empty string may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) memcpy(p, s->data, n);
    return p + n;
}

// [tag_no] EXPLICIT around an INTEGER or an OCTET STRING.
size_t explicit_int_size(const ASN1_INTEGER *a) { return tlv(tlv(int_content(a))); }
size_t explicit_octets_size(const ASN1_OCTET_STRING *s) { return tlv(tlv(octets_content(s))); }

uint8_t *put_explicit_int(uint8_t *p, unsigned tag_no, const ASN1_INTEGER *a) {
    // The wrapper's length is that of the whole inner element, header included: a one-byte INTEGER
    // gives a0 03 02 01 xx for field 0.
    p = put_header(p, static_cast<uint8_t>(kContext | tag_no), tlv(int_content(a)));
    return put_int(p, a);
}

uint8_t *put_explicit_octets(uint8_t *p, unsigned tag_no, const ASN1_OCTET_STRING *s) {
    p = put_header(p, static_cast<uint8_t>(kContext | tag_no), tlv(octets_content(s)));
    return put_octets(p, s);
}

// The content of one KM_PARAM SEQUENCE; 0 when it is not taken.
size_t param_body(const KM_PARAM *p) {
    // 0 can serve as the refusal because a body that is taken holds at least the tag's INTEGER,
    // which is 3 bytes or more.
    if (p == nullptr || int_content(p->tag) == 0) return 0;
    if (p->i != nullptr && int_content(p->i) == 0) return 0;
    return tlv(int_content(p->tag)) + (p->i != nullptr ? explicit_int_size(p->i) : 0) +
           (p->b != nullptr ? explicit_octets_size(p->b) : 0);
}

// body must be param_body(p) for the same, unchanged parameter, since it goes into the header
// before the fields are written.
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

// ---- reading ----

namespace {

// The next element when its identifier is the one byte `tag` and its length
// is in DER's minimal definite form (what CBS_get_asn1 accepts): its content
// in *content, and cbs moved past it. False, with cbs unchanged, otherwise.
// The fields of a CBS are the library's public struct.
inline bool take(CBS *cbs, uint8_t tag, CBS *content) {
    const uint8_t *p = cbs->data;
    size_t n = cbs->len;
    if (n < 2 || p[0] != tag) return false;
    size_t len = p[1], head = 2;
    if (len >= 0x80) {
        // After 0x80 the low seven bits count the length bytes. A count of 0 is the indefinite
        // form, which DER forbids; more than 4 is refused. The check against n comes before those
        // bytes are read.
        size_t len_len = len & 0x7f;
        if (len_len == 0 || len_len > 4 || n < 2 + len_len) return false;
        len = 0;
        // Example: 82 01 2c gives 300. 81 7f fails the test below because the short form would do,
        // and 82 00 ff because of its leading zero.
        for (size_t k = 0; k < len_len; k++) len = len << 8 | p[2 + k];
        // Minimal: no short form would do, and no leading zero byte.
        if (len < 0x80 || (len >> (8 * (len_len - 1))) == 0) return false;
        head += len_len;
    }
    // Compared with what remains rather than by adding to head, so a huge length cannot wrap
    // around; head is at most n here.
    if (len > n - head) return false;
    content->data = p + head;
    content->len = len;
    cbs->data = p + head + len;
    cbs->len = n - head - len;
    return true;
}

// [tag_no] EXPLICIT OPTIONAL: present when the next element carries it (its
// content then in *content, *present says whether).
inline bool take_optional(CBS *cbs, unsigned tag_no, CBS *content, bool *present) {
    uint8_t tag = static_cast<uint8_t>(0xa0 | tag_no);
    *present = cbs->len > 0 && cbs->data[0] == tag;
    // An absent field is a success with cbs unmoved. A field whose tag matches but whose length is
    // malformed is a failure.
    return !*present || take(cbs, tag, content);
}

}  // namespace

// Fills *slot, reusing an object already there. On false, cbs may already stand behind the
// element, so the caller must give up on this cbs and not try another reading from it.
bool read_integer(CBS *cbs, ASN1_INTEGER **slot) {
    CBS c;
    // The empty and the padded forms are left to the template decoder.
    if (!take(cbs, kInteger, &c) || c.len == 0 || !CBS_is_valid_asn1_integer(&c, nullptr)) return false;
    const uint8_t *d = c.data;
    size_t n = c.len;
    // What c2i_ASN1_INTEGER makes of it: the magnitude's bytes without
    // leading zeros (none for 0), typed by the sign. Negative values of more
    // than 8 bytes go through c2i itself.
    uint8_t neg[8];
    const uint8_t *mag = d;
    size_t mag_len = n;
    int type = V_ASN1_INTEGER;
    if (d[0] & 0x80) {
        // The arithmetic below works in a uint64_t, so it can take no more than 8 content bytes.
        if (n > 8) {
            const uint8_t *p = d;
            ASN1_INTEGER *r = c2i_ASN1_INTEGER(slot, &p, static_cast<long>(n));
            if (r == nullptr) return false;
            *slot = r;
            return true;
        }
        uint64_t x = 0;
        for (size_t k = 0; k < n; k++) x = x << 8 | d[k];
        // Two's complement negation, cut to n bytes. For ff 7f (-129) x is 0xff7f and m is 0x0081,
        // so neg holds 00 81 and the loop below strips it to 81, which is 129. With n of 8 the
        // mask is spelled out, because shifting by 64 is undefined.
        uint64_t m = (~x + 1) & (n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1);
        for (size_t k = 0; k < n; k++) neg[k] = static_cast<uint8_t>(m >> (8 * (n - 1 - k)));
        mag = neg;
        while (mag_len > 0 && *mag == 0) {
            mag++;
            mag_len--;
        }
        type = V_ASN1_NEG_INTEGER;
    } else if (d[0] == 0) {
        // One step is enough: a valid INTEGER has at most one leading zero byte. The value 0
        // itself ends up with length 0.
        mag++;
        mag_len--;
    }
    ASN1_INTEGER *a = *slot != nullptr ? *slot : ASN1_STRING_type_new(type);
    if (a == nullptr) return false;
    if (!ASN1_STRING_set(a, mag, static_cast<int>(mag_len))) {
        // Only an object allocated here is freed; one that came in through *slot still belongs to
        // the caller.
        if (a != *slot) ASN1_INTEGER_free(a);
        return false;
    }
    // Set in both cases, as a reused object may carry the sign type of an earlier value.
    a->type = type;
    *slot = a;
    return true;
}

bool read_octets(CBS *cbs, ASN1_OCTET_STRING **slot) {
    CBS c;
    // The library takes the length as an int, hence the upper bound.
    if (!take(cbs, kOctets, &c) || c.len > INT32_MAX) return false;
    // A new object goes into *slot at once, so if the copy fails it is the owner of the slot who
    // frees it.
    if (*slot == nullptr && (*slot = ASN1_OCTET_STRING_new()) == nullptr) return false;
    return ASN1_OCTET_STRING_set(*slot, c.data, static_cast<int>(c.len)) == 1;
}

namespace {

bool read_param(CBS *cbs, KM_PARAM **out) {
    CBS seq, inner;
    bool present = false;
    if (!take(cbs, kSequence, &seq)) return false;
    KM_PARAM *p = KM_PARAM_new();
    if (p == nullptr) return false;
    // The fields are read in their fixed order, tag, [0], [1], and both the wrappers and the
    // SEQUENCE must be used up: trailing bytes make the whole parameter fail.
    bool ok = read_integer(&seq, &p->tag) && take_optional(&seq, 0, &inner, &present) &&
              (!present || (read_integer(&inner, &p->i) && inner.len == 0)) &&
              take_optional(&seq, 1, &inner, &present) &&
              (!present || (read_octets(&inner, &p->b) && inner.len == 0)) && seq.len == 0;
    if (!ok) {
        KM_PARAM_free(p);
        return false;
    }
    *out = p;
    return true;
}

}  // namespace

// content is a view into the same bytes, not a copy, so it lives only as long as the input buffer.
bool read_sequence(CBS *cbs, CBS *content) { return take(cbs, kSequence, content); }

bool read_explicit_integer(CBS *cbs, unsigned tag_no, ASN1_INTEGER **slot) {
    CBS inner;
    bool present = false;
    if (!take_optional(cbs, tag_no, &inner, &present)) return false;
    // True with *slot untouched means the field was absent; a caller tells the cases apart by the
    // slot.
    return !present || (read_integer(&inner, slot) && inner.len == 0);
}

bool read_explicit_octets(CBS *cbs, unsigned tag_no, ASN1_OCTET_STRING **slot) {
    CBS inner;
    bool present = false;
    if (!take_optional(cbs, tag_no, &inner, &present)) return false;
    return !present || (read_octets(&inner, slot) && inner.len == 0);
}

bool read_param_set(CBS *cbs, STACK_OF(KM_PARAM) **slot) {
    CBS set;
    // The slot must be empty, so an existing stack is neither replaced nor extended. An empty SET
    // yields an empty stack, not a null one. The order of the elements is kept as read and not
    // checked.
    if (*slot != nullptr || !take(cbs, kSet, &set)) return false;
    STACK_OF(KM_PARAM) *s = sk_KM_PARAM_new_null();
    if (s == nullptr) return false;
    while (set.len > 0) {
        KM_PARAM *p = nullptr;
        if (!read_param(&set, &p) || !sk_KM_PARAM_push(s, p)) {
            // p is null if reading failed, and still owned here if the push failed; parameters
            // pushed earlier go with the stack.
            KM_PARAM_free(p);
            sk_KM_PARAM_pop_free(s, KM_PARAM_free);
            return false;
        }
    }
    *slot = s;
    return true;
}

bool read_explicit_param_set(CBS *cbs, unsigned tag_no, STACK_OF(KM_PARAM) **slot) {
    CBS inner;
    bool present = false;
    if (!take_optional(cbs, tag_no, &inner, &present)) return false;
    return !present || (read_param_set(&inner, slot) && inner.len == 0);
}

// ---- writing ----

ParamSetDer::~ParamSetDer() {
    if (scratch_ != nullptr) {
        // Wiped before it is released, the inline buffer too, because it holds copies of the
        // parameter values.
        zul_wipe(scratch_, static_cast<long>(content_));
        if (scratch_ != inline_scratch_) OPENSSL_free(scratch_);
    }
    if (elements_ != inline_elements_) OPENSSL_free(elements_);
}

// Runs once per object, since the buffers it takes are released by the destructor alone. The first
// pass sums the sizes, so the scratch buffer can be allocated exactly and no write needs a bounds
// check.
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
    // Up to 16 elements and 1024 bytes stay inside the object. The two limits are tested
    // separately, so one buffer may be inline while the other is on the heap.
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
    // Sorting moves the pointer and length pairs; the encodings stay where they are in scratch_.
    // Duplicates are kept, and their mutual order does not show because their bytes are equal.
    qsort(elements_, n, sizeof(Element), [](const void *x, const void *y) {
        const Element *a = static_cast<const Element *>(x), *b = static_cast<const Element *>(y);
        return compare_der(a->der, a->len, b->der, b->len);
    });
    return true;
}

void ParamSetDer::write(uint8_t *out) const {
    // A single element was never encoded into scratch_, so it is encoded here from set_, which
    // must still be alive. With a count of 0 nothing is written.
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
        // The four leading fields are required; a missing or unencodable one measures as 0 and the
        // message is refused.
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
        // Two headers surround the elements, the SET and the [4] around it: 10 content bytes
        // become 12, then 14.
        body_ += tlv(tlv(par_.content_size()));
    }
    size_ = tlv(body_);
    return true;
}

// Must mirror measure() field for field, as body_ is already in the header when the fields follow.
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
    // A null ver is caught here as well, because its content length counts as 0.
    if (int_content(ver) == 0 || bytes == nullptr) return false;
    if (set == nullptr && form == SetForm::kPlainRequired) return false;
    body_ = tlv(int_content(ver)) + tlv(octets_content(bytes));
    if (set != nullptr) {
        if (!par_.measure(set)) return false;
        size_t set_tlv = tlv(par_.content_size());
        // The explicit form adds one more header, which write() puts out under the same condition.
        body_ += form == SetForm::kExplicitOptional ? tlv(set_tlv) : set_tlv;
    }
    size_ = tlv(body_);
    return true;
}

void BlobDer::write(uint8_t *out) const {
    out = put_header(out, kSequence, body_);
    out = put_int(out, ver_);
    out = put_octets(out, bytes_);
    // Reached with a null set only in the optional form, where absence means that no bytes are
    // written at all.
    if (set_ == nullptr) return;
    if (form_ == SetForm::kExplicitOptional) out = put_header(out, kContext | 0, tlv(par_.content_size()));
    out = put_header(out, kSet, par_.content_size());
    par_.write(out);
}

}  // namespace km
