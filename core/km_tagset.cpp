// The tag-set library: every read and write of a parameter set.
#include "core/km_tags.h"

#include <string.h>

#include <openssl/mem.h>

#include "core/km_log.h"
#include "core/km_scoped.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

// clang-format off
const uint32_t kHwEnforcedTags[] = {
    KM_TAG_ALGORITHM, KM_TAG_EC_CURVE, KM_TAG_BLOB_USAGE_REQUIREMENTS, KM_TAG_USER_AUTH_TYPE,
    KM_TAG_ORIGIN, KM_TAG_PURPOSE, KM_TAG_BLOCK_MODE, KM_TAG_DIGEST, KM_TAG_PADDING,
    KM_TAG_KEY_SIZE, KM_TAG_MIN_MAC_LENGTH, KM_TAG_MIN_SECONDS_BETWEEN_OPS, KM_TAG_AUTH_TIMEOUT,
    KM_TAG_OS_VERSION, KM_TAG_OS_PATCHLEVEL, KM_TAG_MAC_LENGTH, KM_TAG_KEY_USAGE_OVERRIDE,
    KM_TAG_RSA_PUBLIC_EXPONENT, KM_TAG_CALLER_NONCE, KM_TAG_INCLUDE_UNIQUE_ID,
    KM_TAG_BOOTLOADER_ONLY, KM_TAG_NO_AUTH_REQUIRED, KM_TAG_EXPORTABLE,
    KM_TAG_RESET_SINCE_ID_ROTATION, KM_TAG_PLUV_ENFORCED, KM_TAG_PLUV_PRIVILEGED_ACCESS,
    KM_TAG_APPLICATION_ID, KM_TAG_APPLICATION_DATA, KM_TAG_ROOT_OF_TRUST, KM_TAG_UNIQUE_ID,
    KM_TAG_ATTESTATION_CHALLENGE, KM_TAG_PLUV_CREATOR_ID, KM_TAG_PLUV_ADMINISTRATOR_IDS,
    KM_TAG_PLUV_ACCESSOR_IDS, KM_TAG_RESERVED_2101, KM_TAG_ATTESTATION_KEY_SELECTOR,
    KM_TAG_CERT_SUBJECT, KM_TAG_EXTENDED_KEY_USAGE, KM_TAG_SUBJECT_ALT_NAME,
    KM_TAG_SECURE_OBJECT, KM_TAG_USER_SECURE_ID,
};
// clang-format on
static_assert(sizeof kHwEnforcedTags / sizeof kHwEnforcedTags[0] == 41, "hardware-enforced class");

// clang-format off
const uint32_t kHiddenTags[] = {
    KM_TAG_APPLICATION_ID, KM_TAG_APPLICATION_DATA, KM_TAG_ROOT_OF_TRUST, KM_TAG_EKEY_BLOB_PASSWORD,
};
// clang-format on

// clang-format off
const uint32_t kVendorTags[] = {
    KM_TAG_EKEY_BLOB_IV, KM_TAG_EKEY_BLOB_AUTH_TAG, KM_TAG_RESERVED_5002, KM_TAG_BLOB_USAGE_COUNT,
    KM_TAG_LAST_OPERATION_TIMESTAMP, KM_TAG_EKEY_BLOB_DO_UPGRADE, KM_TAG_EKEY_BLOB_PASSWORD,
    KM_TAG_EKEY_BLOB_SALT, KM_TAG_EKEY_BLOB_ENC_VER, KM_TAG_EKEY_BLOB_RAW_KEY,
    KM_TAG_OPERATION_HANDLE, KM_TAG_RESERVED_5011, KM_TAG_FORCE_AUTH_REQUIRED, KM_TAG_AUTH_REQUIRED,
    KM_TAG_RESERVED_5014, KM_TAG_GAK_RSA_KEY_BLOB, KM_TAG_GAK_RSA_TOKEN, KM_TAG_ATTEST_EC_KEY_BLOB,
    KM_TAG_ATTEST_EC_TOKEN, KM_TAG_GAK_RSA_CHAIN, KM_TAG_GAK_EC_CHAIN, KM_TAG_GAK_RSA_KEY,
    KM_TAG_GAK_EC_KEY, KM_TAG_GAK_RSA_CERT, KM_TAG_GAK_EC_CERT, KM_TAG_RESERVED_5025,
    KM_TAG_UAK_KEY, KM_TAG_RESERVED_5027, KM_TAG_UAK_CERT, KM_TAG_UAK_MODE,
};
// clang-format on
static_assert(sizeof kVendorTags / sizeof kVendorTags[0] == 30, "vendor set");

// A set's elements as the array the library's stack keeps them in (its
// struct is public): the scans below read them without a call per element.
struct Elements {
    // Borrowed from the stack's own storage. A push can reallocate that storage, so fetch the
    // elements again after changing the set.
    KM_PARAM *const *at;
    size_t n;
};

Elements elements_of(const STACK_OF(KM_PARAM) *set) {
    const _STACK *s = reinterpret_cast<const _STACK *>(set);
    // A null set becomes zero elements, so the loops over it simply do not run.
    if (s == nullptr) return {nullptr, 0};
    return {reinterpret_cast<KM_PARAM *const *>(s->data), s->num};
}

// The array is taken by reference so that N is deduced from the list; a plain pointer would not
// compile here.
template <size_t N>
int in_list(const uint32_t (&list)[N], uint32_t tag) {
    for (uint32_t t : list)
        if (t == tag) return 1;
    return 0;
}

// Values of these types pass through the void pointers as a uint32_t. KM_BOOL is left out because
// its callers pass a single byte.
bool is_u32_type(uint32_t type) {
    return type == KM_ENUM || type == KM_ENUM_REP || type == KM_UINT || type == KM_UINT_REP;
}

// Dates count as plain 64-bit numbers: eight bytes behind the void pointer.
bool is_u64_type(uint32_t type) { return type == KM_ULONG || type == KM_DATE || type == KM_ULONG_REP; }

// A KM_BIGNUM is handled as raw bytes in the octet string field and is not parsed as a number.
bool is_bytes_type(uint32_t type) { return type == KM_BIGNUM || type == KM_BYTES; }

// Low 32 bits of an INTEGER's signed value, when it has at most `max_len`
// magnitude bytes (0 = any length).
// (Every tag word has four magnitude bytes: that case is read at once.)
inline bool integer_low32(const ASN1_INTEGER *a, int max_len, uint32_t *out) {
    // A missing INTEGER is a failure here. Callers for which an absent value means 0 test for null
    // before calling.
    if (a == nullptr || a->length < 0) return false;
    if (a->type != V_ASN1_INTEGER && a->type != V_ASN1_NEG_INTEGER) return false;
    int len = a->length;
    if (max_len > 0 && len > max_len) return false;
    uint32_t mag = 0;
    // Only the last four magnitude bytes matter, as higher ones fall outside 32 bits. The sign is
    // applied afterwards modulo 2^32: a tag word 0x90000001 stored as a signed value is negative
    // with magnitude 0x6FFFFFFF, and 0 - 0x6FFFFFFF gives 0x90000001 back.
    if (len >= 4) {
        const uint8_t *d = a->data + (len - 4);
        mag = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 |
              d[3];
    } else {
        for (int k = 0; k < len; k++) mag = (mag << 8) | a->data[k];
    }
    *out = a->type == V_ASN1_NEG_INTEGER ? 0u - mag : mag;
    return true;
}

// Reads one parameter's value into `out` by the tag's type; the output is
// written only on success.
int read_value(const KM_PARAM *p, uint32_t tag, void *out) {
    uint32_t type = KM_TAG_TYPE(tag);
    if (is_u32_type(type)) {
        uint32_t v = 0;
        if (p->i != nullptr && !integer_low32(p->i, 4, &v)) return -1;
        *static_cast<uint32_t *>(out) = v;
        return 0;
    }
    if (type == KM_BOOL) {
        uint32_t v = 0;
        if (p->i != nullptr && (!integer_low32(p->i, 4, &v) || p->i->type != V_ASN1_INTEGER || v > 1)) return -1;
        *static_cast<uint8_t *>(out) = static_cast<uint8_t>(v);
        return 0;
    }
    if (is_u64_type(type)) {
        uint64_t v;
        if (!km_ASN1_INTEGER_to_u64(p->i, &v)) return -1;
        memcpy(out, &v, sizeof v);
        return 0;
    }
    if (is_bytes_type(type)) {
        if (p->b == nullptr || p->b->length < 0) return -1;
        km_blob *blob = static_cast<km_blob *>(out);
        uint32_t vlen = static_cast<uint32_t>(p->b->length);
        if ((blob->len != 0 && blob->len < vlen) || (blob->len == 0 && blob->data != nullptr && vlen > 0)) {
            KM_LOG_ERR("%serror: overflow: try to write %d bytes in %u buffer for %s tag", static_cast<int>(vlen),
                       blob->len, km_tag_str(tag));
            return -1;
        }
        if (vlen == 0) {
            blob->len = 0;
            return 0;
        }
        uint8_t *dst = blob->data;
        if (dst == nullptr) {
            dst = static_cast<uint8_t *>(TEE_Malloc(vlen, TEE_MALLOC_FILL_ZERO));
            if (dst == nullptr) return -1;
        }
        memcpy(dst, p->b->data, vlen);
        blob->data = dst;
        blob->len = vlen;
        return 0;
    }
    return -1;
}

bool values_equal(uint32_t tag, const void *stored, const void *value) {
    uint32_t type = KM_TAG_TYPE(tag);
    if (is_u32_type(type)) return *static_cast<const uint32_t *>(stored) == *static_cast<const uint32_t *>(value);
    if (type == KM_BOOL) return *static_cast<const uint8_t *>(stored) == *static_cast<const uint8_t *>(value);
    if (is_u64_type(type)) return memcmp(stored, value, 8) == 0;
    // Only byte types get this far: for an unknown type read_value fails and value_matches stops
    // before comparing.
    const km_blob *a = static_cast<const km_blob *>(stored);
    const km_blob *b = static_cast<const km_blob *>(value);
    // An empty or null byte string equals nothing, not even another empty one.
    if (a->len == 0 || a->data == nullptr || b->data == nullptr || a->len != b->len) return false;
    return zul_memcmp(a->data, b->data, a->len) == 0;
}

// Finds the index of the first element (from `from`) whose tag word is `tag`;
// -1 when none, -2 when an element cannot be read.
long find_tag(const STACK_OF(KM_PARAM) *set, uint32_t tag, size_t from) {
    // Elements before `from` are not looked at, so an unreadable one there does not cause -2.
    Elements e = elements_of(set);
    for (size_t k = from; k < e.n; k++) {
        uint32_t t;
        const KM_PARAM *p = e.at[k];
        if (p == nullptr || km_param_tag_word(p, &t) != 0) return -2;
        if (t == tag) return static_cast<long>(k);
    }
    return -1;
}

// The functions whose lines a merged pass writes.
const char kGetTag[] = "km_get_tag";
const char kValueExist[] = "km_is_tag_value_exist";

// kNone covers both a tag that does not occur and one that occurs only with other values; the
// count returned beside it tells them apart.
enum class Found { kNone, kEqual, kUnreadable };

bool value_matches(const KM_PARAM *p, uint32_t tag, const void *value, bool *readable);

// One pass over a non-empty set for `tag`: the number of occurrences (-1
// when an element cannot be read), and in *found the verdict of the first
// occurrence that holds `value` or whose value cannot be read, the
// occurrences being compared in order as km_is_tag_value_exist compares
// them. Byte values are compared where they are, so no copy of a secret (an
// application id) is made.
int count_and_find(const STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value, Found *found) {
    *found = Found::kNone;
    Elements e = elements_of(set);
    int count = 0;
    for (size_t k = 0; k < e.n; k++) {
        const KM_PARAM *p = e.at[k];
        uint32_t t;
        if (p == nullptr || !integer_low32(p->tag, 0, &t)) return -1;
        if (t != tag) continue;
        count++;
        if (*found != Found::kNone) continue;
        bool readable = true;
        if (value_matches(p, tag, value, &readable))
            *found = Found::kEqual;
        else if (!readable)
            *found = Found::kUnreadable;
    }
    return count;
}

bool value_matches(const KM_PARAM *p, uint32_t tag, const void *value, bool *readable) {
    union {
        uint32_t u32;
        uint8_t b;
        uint64_t u64;
        km_blob blob;
    } v;
    memset(&v, 0, sizeof v);
    // read_value would allocate a buffer for byte types, so those are viewed in place; the view is
    // not freed and must not outlive this call.
    if (is_bytes_type(KM_TAG_TYPE(tag))) {
        *readable = p->b != nullptr && p->b->length >= 0;
        if (*readable) v.blob = {p->b->data, static_cast<uint32_t>(p->b->length)};
    } else {
        *readable = read_value(p, tag, &v) == 0;
    }
    return *readable && values_equal(tag, &v, value);
}

}  // namespace

extern "C" {

int km_param_tag_word(const KM_PARAM *p, uint32_t *tag) {
    if (p == nullptr || !integer_low32(p->tag, 0, tag)) return -1;
    return 0;
}

int km_is_hw_enforced_tag(uint32_t tag) { return in_list(kHwEnforcedTags, tag); }

// The type is the top four bits of the tag, and 2, 4 and 10 are repeatable. For example 0xA0000001
// >> 28 is 10 and 10 & 7 is 2, giving 1, while 0x30000003 gives type 3 and 0.
int km_is_repeatable_tag(uint32_t tag) {
    uint32_t type = tag >> 28;
    return type == 4 || (type & 7u) == 2;
}

int km_is_hidden_tag(uint32_t tag) { return in_list(kHiddenTags, tag); }

int km_is_vendor_tag(uint32_t tag) { return in_list(kVendorTags, tag); }

// Returns how often the tag occurs, not whether `index` was found. With three occurrences and
// index 5 it returns 3 and leaves out untouched, so the caller has to compare. A null out only
// counts, and the stored value is then not checked.
int km_get_tag(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index, void *out) {
    if (set == nullptr || sk_KM_PARAM_num(set) == 0) return 0;
    int count = 0;
    const KM_PARAM *hit = nullptr;
    Elements e = elements_of(set);
    for (size_t k = 0; k < e.n; k++) {
        const KM_PARAM *p = e.at[k];
        uint32_t t;
        if (p == nullptr || !integer_low32(p->tag, 0, &t)) return -1;
        if (t != tag) continue;
        if (count == index) hit = p;
        count++;
    }
    // Decided after the whole pass, so a second occurrence of a single-use tag is an error even
    // when the caller asked for index 0.
    if (count > 1 && !km_is_repeatable_tag(tag)) {
        KM_LOG_ERR("%serror: multiple non repetable tag: %s", km_tag_str(tag));
        return -1;
    }
    if (out != nullptr && hit != nullptr && read_value(hit, tag, out) != 0) {
        KM_LOG_ERR("%sinvalid tag or value");
        return -1;
    }
    return count;
}

// The result still belongs to the set and must not be freed. Null stands for an absent tag, an
// index past the last occurrence, an unreadable element or a repeated single-use tag; use
// km_get_tag to tell absence from error.
KM_PARAM *km_get_km_param(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index) {
    int count = 0;
    KM_PARAM *hit = nullptr;
    Elements e = elements_of(set);
    for (size_t k = 0; k < e.n; k++) {
        KM_PARAM *p = e.at[k];
        uint32_t t;
        if (p == nullptr || !integer_low32(p->tag, 0, &t)) return nullptr;
        if (t != tag) continue;
        if (count == index) hit = p;
        count++;
    }
    if (count > 1 && !km_is_repeatable_tag(tag)) {
        KM_LOG_ERR("%serror: multiple non repetable tag: %s", km_tag_str(tag));
        return nullptr;
    }
    return hit;
}

ASN1_STRING *km_get_km_param_value(const STACK_OF(KM_PARAM) *set, uint32_t tag, int index) {
    KM_PARAM *p = km_get_km_param(set, tag, index);
    if (p == nullptr) return nullptr;
    // Octet strings and INTEGERs share the ASN1_STRING structure, so either can be returned. Null
    // can also mean that the parameter exists but holds no value.
    return p->b != nullptr ? p->b : p->i;
}

// The bytes are borrowed from the set and last as long as the parameter and its value do. Only the
// first occurrence is viewed, though the return value counts them all.
int km_get_tag_view(const STACK_OF(KM_PARAM) *set, uint32_t tag, const uint8_t **data, uint32_t *len) {
    *data = nullptr;
    *len = 0;
    // Counting first separates an absent tag (0) from a broken set (-1), which km_get_km_param
    // would both report as null.
    int n = km_get_tag(set, tag, 0, nullptr);
    if (n <= 0) return n;
    const KM_PARAM *p = km_get_km_param(set, tag, 0);
    if (p == nullptr || p->b == nullptr || p->b->length < 0) {
        KM_LOG_ERR("%sinvalid tag or value");
        return -1;
    }
    // For an empty value data stays null and len 0 while the return value is still positive.
    if (p->b->length > 0) {
        *data = p->b->data;
        *len = static_cast<uint32_t>(p->b->length);
    }
    return n;
}

int km_is_tag_value_exist(const STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value) {
    if (set == nullptr || sk_KM_PARAM_num(set) == 0) return 0;
    Found found;
    int count = count_and_find(set, tag, value, &found);
    if (count < 0) return -1;
    // Tested before the verdict: a single-use tag that occurs twice gives -1 even when one of the
    // two equals `value`.
    if (count > 1 && !km_is_repeatable_tag(tag)) {
        KM_LOG_ERR_AS(kGetTag, "%serror: multiple non repetable tag: %s", km_tag_str(tag));
        return -1;
    }
    if (found == Found::kUnreadable) {
        KM_LOG_ERR("%sinvalid tag or value");
        KM_LOG_ERR("%sfailed");
        return -1;
    }
    return found == Found::kEqual ? 1 : 0;
}

// The same checks as km_is_tag_value_exist, then km_get_tag's count, from
// one pass over the set.
int km_add_tag(STACK_OF(KM_PARAM) *set, uint32_t tag, const void *value, uint32_t flags) {
    if (value == nullptr || set == nullptr) return -1;
    Found found = Found::kNone;
    int count = sk_KM_PARAM_num(set) == 0 ? 0 : count_and_find(set, tag, value, &found);
    if (count < 0) return -1;
    if (count > 1 && !km_is_repeatable_tag(tag)) {
        KM_LOG_ERR_AS(kGetTag, "%serror: multiple non repetable tag: %s", km_tag_str(tag));
        return -1;
    }
    if (found == Found::kUnreadable) {
        KM_LOG_ERR_AS(kValueExist, "%sinvalid tag or value");
        KM_LOG_ERR_AS(kValueExist, "%sfailed");
        return -1;
    }
    if (found == Found::kEqual) return 0;
    if (count > 0 && !km_is_repeatable_tag(tag)) {
        KM_LOG_WRN("%sskip: non repetable tag already exists with different value: %s", km_tag_str(tag));
        return 0;
    }
    km::ParamPtr p(KM_PARAM_new());
    if (!p) {
        KM_LOG_ERR("%sKM_PARAM_new() failed");
        return -1;
    }
    if (km_param_set_value(p.get(), tag, value) != 0) return -1;
    p->flags = flags;
    if (!ASN1_INTEGER_set(p->tag, static_cast<int32_t>(tag))) {
        KM_LOG_ERR("%sASN1_INTEGER_set() failed");
        return -1;
    }
    if (!sk_KM_PARAM_push(set, p.get())) {
        KM_LOG_ERR("%ssk_KM_PARAM_push() failed");
        return -1;
    }
    p.release();  // owned by the set
    return 1;
}

// Replaces the value in place, or creates the value object if there is none. Only the field that
// belongs to the tag's type is touched; p->tag and the other value field keep their contents, and
// storing the tag is up to the caller.
int km_param_set_value(KM_PARAM *p, uint32_t tag, const void *value) {
    static const char kAdd[] = "km_add_tag";
    uint32_t type = KM_TAG_TYPE(tag);
    // Stays false for a type that no branch handles, so an unknown type and a failed allocation
    // end in the same error.
    bool ok = false;
    if (is_bytes_type(type)) {
        const km_blob *blob = static_cast<const km_blob *>(value);
        if (blob->len > KM_PARAM_MAX_BLOB_LEN) {
            KM_LOG_ERR_AS(kAdd, "%sblob too long: %u > %d", blob->len, KM_PARAM_MAX_BLOB_LEN);
            return -1;
        }
        if (p->b != nullptr) {
            ok = ASN1_OCTET_STRING_set(p->b, blob->data, static_cast<int>(blob->len)) == 1;
        } else {
            p->b = km_set_ASN1_OCTET_STRING(blob->data, blob->len);
            ok = p->b != nullptr;
        }
    } else if (is_u32_type(type) || type == KM_BOOL) {
        // A KM_BOOL value is read as one byte, since reading a uint32_t would run past the
        // caller's variable.
        uint32_t v = type == KM_BOOL ? *static_cast<const uint8_t *>(value) : *static_cast<const uint32_t *>(value);
        if (p->i != nullptr) {
            // Values from 0x80000000 up are stored as negative numbers: 0xFFFFFFFF is written as
            // -1, and read_value turns it back into 0xFFFFFFFF.
            ok = ASN1_INTEGER_set(p->i, static_cast<int32_t>(v)) == 1;
        } else {
            p->i = km_set_ASN1_INTEGER(v);
            ok = p->i != nullptr;
        }
    } else if (is_u64_type(type)) {
        uint64_t v;
        memcpy(&v, value, sizeof v);
        if (p->i != nullptr) {
            // This setter reports success as 0, whereas ASN1_INTEGER_set reports it as 1.
            ok = km_ASN1_INTEGER_set_u64(p->i, v) == 0;
        } else {
            p->i = km_set_ASN1_INTEGER_u64(v);
            ok = p->i != nullptr;
        }
    }
    if (!ok) {
        KM_LOG_ERR_AS(kAdd, "%sinvalid tag: 0x%08x or something going wrong", tag);
        return -1;
    }
    return 0;
}

// The callback returns above 0 to delete, 0 to keep and below 0 when it cannot judge. The result
// is the number of parameters left, not the number deleted: removing A from A, B, A, C returns 2.
// After -1 the deletions already made stand.
int km_del_params_if(STACK_OF(KM_PARAM) *set, int (*match)(const KM_PARAM *p, uint32_t arg), uint32_t arg) {
    if (set == nullptr) return 0;
    // One pass: the parameters kept move down in order, the others are
    // freed; an element that cannot be judged ends the pass and stays, with
    // everything after it.
    size_t n = sk_KM_PARAM_num(set), kept = 0, k = 0;
    int r = 0;
    for (; k < n; k++) {
        KM_PARAM *p = sk_KM_PARAM_value(set, k);
        // A null element cannot be judged, so it ends the pass without calling the callback.
        int m = p != nullptr ? match(p, arg) : -1;
        if (m < 0) {
            r = -1;
            break;
        }
        if (m > 0)
            KM_PARAM_free(p);
        else
            sk_KM_PARAM_set(set, kept++, p);
    }
    // Runs only after an early stop, and closes the gap left by freed elements. The slots from
    // `kept` on then hold pointers that were moved down or freed, so they are popped without
    // freeing anything.
    for (; k < n; k++) sk_KM_PARAM_set(set, kept++, sk_KM_PARAM_value(set, k));
    while (sk_KM_PARAM_num(set) > kept) sk_KM_PARAM_pop(set);
    return r < 0 ? r : static_cast<int>(kept);
}

int km_del_tag(STACK_OF(KM_PARAM) *set, uint32_t tag) {
    // The lambda captures nothing, which lets it convert to a plain function pointer; the tag
    // reaches it through arg. Every occurrence is removed.
    return km_del_params_if(
        set,
        [](const KM_PARAM *p, uint32_t t) {
            uint32_t word;
            return km_param_tag_word(p, &word) != 0 ? -1 : word == t ? 1 : 0;
        },
        tag);
}

// Start with *pos at 0 and call again while the result is 1. For A, B, A a search for A returns 1
// with *pos 1, then 1 with *pos 3, then 0. Repeats of a single-use tag are not reported here.
int km_get_next_tag(const STACK_OF(KM_PARAM) *set, uint32_t tag, size_t *pos, void *out) {
    long k = find_tag(set, tag, *pos);
    // *pos is not moved, so calling again meets the same unreadable element.
    if (k == -2) return -1;
    if (k == -1) {
        *pos = sk_KM_PARAM_num(set);
        return 0;
    }
    *pos = static_cast<size_t>(k) + 1;
    // *pos is already past this element, so a caller may carry on after a value that cannot be
    // read.
    if (out != nullptr && read_value(sk_KM_PARAM_value(set, static_cast<size_t>(k)), tag, out) != 0) {
        KM_LOG_ERR("%sinvalid tag or value");
        return -1;
    }
    return 1;
}

// The copy's tag word goes into the INTEGER its new parameter comes with.
KM_PARAM *KM_PARAM_dup(const KM_PARAM *p) {
    if (p == nullptr || p->tag == nullptr || (p->i == nullptr && p->b == nullptr)) return nullptr;
    km::ParamPtr c(KM_PARAM_new());
    if (!c) return nullptr;
    c->flags = p->flags;
    if (!ASN1_STRING_copy(c->tag, p->tag) || (p->i != nullptr && (c->i = ASN1_INTEGER_dup(p->i)) == nullptr) ||
        (p->b != nullptr && (c->b = ASN1_OCTET_STRING_dup(p->b)) == nullptr))
        return nullptr;
    return c.release();
}

int km_add_params(STACK_OF(KM_PARAM) *dst, const STACK_OF(KM_PARAM) *src) {
    if (dst == nullptr) return -1;
    size_t n = sk_KM_PARAM_num(src);
    for (size_t k = 0; k < n; k++) {
        const KM_PARAM *p = sk_KM_PARAM_value(src, k);
        uint32_t tag;
        if (p == nullptr || km_param_tag_word(p, &tag) != 0) return -1;
        if (!km_is_repeatable_tag(tag) &&
            (km_get_tag(dst, tag, 0, nullptr) != 0 || km_get_tag(src, tag, 0, nullptr) < 0)) {
            KM_LOG_ERR("%serror: tag %s already exists", km_tag_str(tag));
            return -1;
        }
        km::ParamPtr c(KM_PARAM_dup(p));
        if (!c || !sk_KM_PARAM_push(dst, c.get())) return -1;
        c.release();  // owned by dst
    }
    return 0;
}

STACK_OF(KM_PARAM) *KM_PARAM_SET_dup(const STACK_OF(KM_PARAM) *set) {
    km::ParamSetPtr out(sk_KM_PARAM_new_null());
    if (!out) return nullptr;
    size_t n = sk_KM_PARAM_num(set);
    for (size_t k = 0; k < n; k++) {
        const KM_PARAM *p = sk_KM_PARAM_value(set, k);
        km::ParamPtr c(p != nullptr ? KM_PARAM_dup(p) : nullptr);
        if (!c || !sk_KM_PARAM_push(out.get(), c.get())) return nullptr;
        c.release();  // owned by out
    }
    return out.release();
}

ASN1_OCTET_STRING *km_ASN1_OCTET_STRING_concat(ASN1_OCTET_STRING *a, ASN1_OCTET_STRING *b) {
    int la = a != nullptr ? a->length : 0;
    int lb = b != nullptr ? b->length : 0;
    bssl::UniquePtr<ASN1_OCTET_STRING> s(ASN1_OCTET_STRING_new());
    bssl::UniquePtr<uint8_t> buf(
        static_cast<uint8_t *>(OPENSSL_malloc(static_cast<size_t>(la) + static_cast<size_t>(lb) + 1)));
    if (!s || !buf) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return nullptr;
    }
    long cap = static_cast<long>(la) + lb;
    if ((la > 0 && zul_copy(buf.get(), cap, a->data, la) != 0) ||
        (lb > 0 && zul_copy(buf.get() + la, cap - la, b->data, lb) != 0)) {
        KM_LOG_ERR("%sFailed to copy data");
        return nullptr;
    }
    ASN1_STRING_set0(s.get(), buf.release(), la + lb);
    // The parts are consumed only when the result exists.
    ASN1_OCTET_STRING_free(a);
    ASN1_OCTET_STRING_free(b);
    return s.release();
}

// Cuts the last n bytes off s and returns them as a new string. With 40 bytes and n = 16 the
// result holds bytes 24 to 39 and s keeps the first 24.
ASN1_OCTET_STRING *km_ASN1_OCTET_STRING_split(ASN1_OCTET_STRING *s, int n) {
    int len = s != nullptr ? s->length : 0;
    // n must be smaller than the length, so s keeps at least one byte. A null s has length 0 and
    // fails here for any n.
    if (n < 0 || n >= len) {
        KM_LOG_ERR("%sRequested length is too big. in->length = %d, len = %d", len, n);
        return nullptr;
    }
    ASN1_OCTET_STRING *t = km_set_ASN1_OCTET_STRING(s->data + (len - n), static_cast<size_t>(n));
    if (t == nullptr) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return nullptr;
    }
    // Shortening s does not shrink its buffer, so without this the moved bytes would remain behind
    // its new end. It must come after the copy into t and before the length changes.
    zul_wipe(s->data + (len - n), n);
    s->length = len - n;
    return t;
}

// The result is one static object that every call overwrites: use it before the next call and do
// not free it. Its data still belongs to s.
km_blob *km_ASN1_OCTET_STRING_view(const ASN1_OCTET_STRING *s) {
    static km_blob view;
    view.data = s != nullptr ? s->data : nullptr;
    view.len = s != nullptr ? static_cast<uint32_t>(s->length) : 0;
    return &view;
}

}  // extern "C"
