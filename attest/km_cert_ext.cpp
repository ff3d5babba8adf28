// Subject and extensions of attestation certificates and CSRs: the
// extension table, the keyUsage, extendedKeyUsage and subjectAltName
// builders, the subject parser and the text routines they share.
//
// The text tags are read into private copies, compacted in place and walked
// token by token; every read stays inside the copy's length.
#include "attest/km_cert_ext.h"

#include <string.h>

#include <openssl/obj.h>
#include <openssl/x509v3.h>

#include "attest/km_pluv_props.h"
#include "attest/swd_attest.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/zul.h"

namespace {

// Used when the key has no KM_TAG_CERT_SUBJECT. It holds neither a comma nor '=', so parse_subject
// turns it into a single CN.
const char kDefaultSubject[] = "Android Keystore Key";
// Leaves out the terminating NUL, giving 20 bytes, because the text routines work on lengths.
const uint32_t kDefaultSubjectLen = sizeof kDefaultSubject - 1;
// Removed anywhere in extendedKeyUsage and subjectAltName texts, not just at the ends. Subjects
// follow a different rule in parse_subject, which keeps inner spaces.
const char kBlanks[] = " \t\n";
// Longest address text an iPAddress entry may give.
const uint32_t kMaxIpText = 40;

// The extendedKeyUsage names accepted, in the order a token is compared.
const char *const ext_key_usage_names[] = {
    "serverAuth",
    "clientAuth",
    "codeSigning",
    "emailProtection",
    "msSGC",
    "nsSGC",
    "OCSPSigning",
    "timeStamping",
    "DVCS",
    "anyExtendedKeyUsage",
    "1.3.6.1.5.5.7.3.1",
    "1.3.6.1.5.5.7.3.2",
    "1.3.6.1.5.5.7.3.3",
    "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5",
    "1.3.6.1.5.5.7.3.6",
    "1.3.6.1.5.5.7.3.7",
    "1.3.6.1.5.5.7.3.8",
    "1.3.6.1.5.5.7.3.9",
    "1.3.6.1.5.5.7.3.10",
    "1.3.6.1.5.5.7.3.13",
    "1.3.6.1.5.5.7.3.14",
};
static_assert(sizeof ext_key_usage_names / sizeof ext_key_usage_names[0] == 22, "extendedKeyUsage names");

// Declared ahead because the table below refers to both setters, while their definitions need
// helpers that come later.
int set_name_ia5_cb(const uint8_t *value, uint32_t len, int choice, GENERAL_NAME *gen);
int set_name_ip_cb(const uint8_t *value, uint32_t len, int choice, GENERAL_NAME *gen);

// The subjectAltName entry types accepted, in the order a type is compared.
struct SubjectAltNameType {
    // Compared byte for byte, so upper and lower case matter.
    const char *name;
    int choice;  // GeneralName CHOICE number
    // Puts the converted value into gen and returns 0. On failure gen stays with the caller, which
    // frees it.
    int (*set)(const uint8_t *value, uint32_t len, int choice, GENERAL_NAME *gen);
};
const SubjectAltNameType subject_alt_name_types[] = {
    {"rfc822Name", GEN_EMAIL, set_name_ia5_cb},
    {"dNSName", GEN_DNS, set_name_ia5_cb},
    {"uniformResourceIdentifier", GEN_URI, set_name_ia5_cb},
    {"iPAddress", GEN_IPADD, set_name_ip_cb},
};

// Reads the first value of a BYTES tag into a private copy. Returns the tag
// count (-1 on a read error); a present but empty value leaves *copy null.
int read_text(const STACK_OF(KM_PARAM) *set, uint32_t tag, km::HeapBytes *copy, uint32_t *len) {
    // Starts out null, so a lookup that fills in nothing ends as a null copy with length 0.
    km_blob b = {nullptr, 0};
    int n = km_get_tag(set, tag, 0, &b);
    // Handed over before the count is looked at, so the buffer is released with *copy whatever n
    // turns out to be.
    copy->reset(b.data);
    *len = copy->get() != nullptr ? b.len : 0;
    return n;
}

// The comma-separated tokens of [text, text + len), one by one. A trailing
// comma ends the walk without an empty token.
class TokenWalk {
public:
    // Keeps only a position into the text, so the text must outlive the walk and its tokens. An
    // empty text gives no token at all.
    TokenWalk(const uint8_t *text, uint32_t len) : pos_(text), rest_(len) {}
    bool next(const uint8_t **token, uint32_t *token_len) {
        if (rest_ == 0) return false;
        const uint8_t *after = km_next_token(pos_, rest_, ',', token, token_len);
        // Counts the separator as consumed. For "a,b" the first step moves 2 bytes and leaves 1,
        // the second leaves 0. "a,,b" does give an empty token in the middle, which the callers
        // refuse.
        rest_ -= static_cast<uint32_t>(after - pos_);
        pos_ = after;
        return true;
    }

private:
    const uint8_t *pos_;
    uint32_t rest_;
};

const char *find_ext_key_usage(const uint8_t *token, uint32_t len) {
    for (const char *name : ext_key_usage_names)
        if (km_text_is(token, len, name)) return name;
    return nullptr;
}

// ---- extendedKeyUsage ----

int build_ext_key_usage(const uint8_t *text, uint32_t len, ASN1_OCTET_STRING **out) {
    bssl::UniquePtr<EXTENDED_KEY_USAGE> list(sk_ASN1_OBJECT_new_null());
    if (!list) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return -1;
    }
    TokenWalk walk(text, len);
    const uint8_t *token = nullptr;
    uint32_t token_len = 0;
    // One name that is not in the table fails the whole extension; no partial list is produced. An
    // empty token matches no name and fails the same way.
    while (walk.next(&token, &token_len)) {
        const char *name = find_ext_key_usage(token, token_len);
        if (name == nullptr) {
            KM_LOG_ERR("%sThis key usage is not acceptable");
            return -1;
        }
        // The 0 allows both forms found in the table, names and dotted numbers.
        bssl::UniquePtr<ASN1_OBJECT> obj(OBJ_txt2obj(name, 0));
        if (!obj || !sk_ASN1_OBJECT_push(list.get(), obj.get())) {
            KM_LOG_ERR("%sFailed to allocate memory");
            return -1;
        }
        // After a successful push the list owns the object. Releasing it any earlier would leak it
        // when the push fails; not releasing it would free it twice.
        obj.release();
    }
    // Reached with no entries when the text consisted of blanks only and was emptied before the
    // walk.
    if (sk_ASN1_OBJECT_num(list.get()) == 0) {
        KM_LOG_WRN("%sEXTKU is empty!");
        return -1;
    }
    static const km_encode_messages msg = {"%sfailed to allocate memory", "%sEXTENDED_KEY_USAGE cannot get length",
                                           "%sfailed to allocate memory", "%sfailed to serialize extku"};
    return km_encode_value(__func__, reinterpret_cast<ASN1_VALUE *>(list.get()), ASN1_ITEM_rptr(EXTENDED_KEY_USAGE),
                           &msg, out);
}

// ---- subjectAltName ----

// Splits decimal parts at `sep`: an empty part counts as 0, a separator at
// the very end adds no part, and scanning stops after a ninth part. Returns
// the number of parts, or 0 for a byte that is neither a digit nor the
// separator or a part that reaches 65536.
int scan_ip_parts(const uint8_t *text, uint32_t len, uint32_t parts[9], uint8_t sep) {
    int count = 0;
    uint32_t value = 0;
    // Nine is one more than the longest valid form. That keeps writes inside parts and still lets
    // the caller tell an address with too many groups from one with eight.
    for (uint32_t k = 0; k < len && count < 9; k++) {
        uint8_t c = text[k];
        if (c == sep) {
            parts[count++] = value;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Tested after each digit, so value is at most 65535 before the next multiplication
            // and cannot overflow.
            if (value >= 65536) return 0;
            // The last part has no separator after it, so it is stored on the last byte of the
            // text.
            if (k + 1 == len) parts[count++] = value;
        } else {
            return 0;
        }
    }
    return count;
}

// The octets of an address text: IPv6 when it holds a ':' (eight decimal
// groups, two octets each, high byte first), else IPv4 when it holds a '.'
// (four parts of at most 255). Either form needs at least 8 bytes of text.
int scan_ip(const uint8_t *text, uint32_t len, uint8_t octets[16], uint32_t *octets_len) {
    // A ':' takes precedence. In a text holding both marks, the '.' is then an invalid byte to
    // scan_ip_parts and the address is refused.
    bool v6 = memchr(text, ':', len) != nullptr;
    if (!v6 && memchr(text, '.', len) == nullptr) {
        KM_LOG_ERR("%sMalformed address");
        return -1;
    }
    if (len > kMaxIpText) {
        KM_LOG_ERR("%sToo long string");
        return -1;
    }
    uint32_t parts[9];
    int count = scan_ip_parts(text, len, parts, v6 ? ':' : '.');
    // The exact count also guarantees that the parts read below were all written. "10.20.30" gives
    // only 3 and is refused.
    if (len < 8 || count != (v6 ? 8 : 4)) {
        KM_LOG_ERR("%sMalformed address");
        return -1;
    }
    if (v6) {
        for (int k = 0; k < 8; k++) {
            // Groups are decimal, not hexadecimal: the group 8193 (0x2001) becomes the octets 0x20
            // and 0x01.
            octets[2 * k] = static_cast<uint8_t>(parts[k] >> 8);
            octets[2 * k + 1] = static_cast<uint8_t>(parts[k]);
        }
        *octets_len = 16;
        return 0;
    }
    for (int k = 0; k < 4; k++) {
        // The scanner lets parts grow to 65535, so the IPv4 limit is applied here; without it the
        // cast would turn 256 into 0.
        if (parts[k] > 255) {
            KM_LOG_ERR("%sMalformed address");
            return -1;
        }
        octets[k] = static_cast<uint8_t>(parts[k]);
    }
    *octets_len = 4;
    return 0;
}

int set_name_ip_cb(const uint8_t *value, uint32_t len, int choice, GENERAL_NAME *gen) {
    uint8_t octets[16];
    uint32_t n = 0;
    ASN1_OCTET_STRING *s = nullptr;
    if (scan_ip(value, len, octets, &n) != 0 || (s = km_new_ASN1_STRING(V_ASN1_OCTET_STRING, octets, n)) == nullptr) {
        KM_LOG_ERR("%sFailed to scan IP address");
        return -1;
    }
    GENERAL_NAME_set0_value(gen, choice, s);
    return 0;
}

// Serves the three text types of the table, which share this string type and differ only in the
// choice number passed in.
int set_name_ia5_cb(const uint8_t *value, uint32_t len, int choice, GENERAL_NAME *gen) {
    ASN1_IA5STRING *s = km_new_ASN1_STRING(V_ASN1_IA5STRING, value, len);
    if (s == nullptr) {
        KM_LOG_ERR("%sFailed to set ia5 string");
        return -1;
    }
    GENERAL_NAME_set0_value(gen, choice, s);
    return 0;
}

// One "type=value" token as a GeneralName; the value is everything after
// the first '='.
GENERAL_NAME *convert_str_to_subject_alt_name(const uint8_t *token, uint32_t len) {
    uint32_t eq = km_str_index(token, token + len, '=');
    if (eq + 1 >= len) {
        KM_LOG_ERR("%sFailed to find separator");
        return nullptr;
    }
    const SubjectAltNameType *type = nullptr;
    for (const SubjectAltNameType &t : subject_alt_name_types) {
        if (km_text_is(token, eq, t.name)) {
            type = &t;
            break;
        }
    }
    if (type == nullptr) {
        KM_LOG_ERR("%sFailed to get type of subject alt name");
        return nullptr;
    }
    bssl::UniquePtr<GENERAL_NAME> gen(GENERAL_NAME_new());
    if (!gen) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return nullptr;
    }
    if (type->set(token + eq + 1, len - eq - 1, type->choice, gen.get()) != 0) {
        KM_LOG_ERR("%sFailed to setup general name");
        return nullptr;
    }
    return gen.release();
}

// Passes the result through with an extra log line; the caller owns the name.
GENERAL_NAME *get_next_general_name(const uint8_t *token, uint32_t len) {
    GENERAL_NAME *gen = convert_str_to_subject_alt_name(token, len);
    if (gen == nullptr) KM_LOG_ERR("%sFailed to convert str to name");
    return gen;
}

int build_subject_alt(const uint8_t *text, uint32_t len, ASN1_OCTET_STRING **out) {
    bssl::UniquePtr<GENERAL_NAMES> list(sk_GENERAL_NAME_new_null());
    if (!list) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return -1;
    }
    TokenWalk walk(text, len);
    const uint8_t *token = nullptr;
    uint32_t token_len = 0;
    while (walk.next(&token, &token_len)) {
        bssl::UniquePtr<GENERAL_NAME> gen(get_next_general_name(token, token_len));
        if (!gen) {
            KM_LOG_ERR("%sFailed to get next general name");
            return -1;
        }
        if (!sk_GENERAL_NAME_push(list.get(), gen.get())) {
            KM_LOG_ERR("%sFailed to push general name");
            return -1;
        }
        gen.release();
    }
    if (sk_GENERAL_NAME_num(list.get()) == 0) {
        KM_LOG_ERR("%sNot proper general name string");
        return -1;
    }
    static const km_encode_messages msg = {"%sFailed to alocate memory", "%si2d_GENERAL_NAMES cannot get length",
                                           "%sFailed to alocate memory", "%si2d_GENERAL_NAMES failed"};
    return km_encode_value(__func__, reinterpret_cast<ASN1_VALUE *>(list.get()), ASN1_ITEM_rptr(GENERAL_NAMES), &msg,
                           out);
}

// ---- the text-tag extensions ----

// An extension built from the comma-separated text of a key tag: the tag,
// the builder of the value (given the text without blanks; 0 or -1) and the
// lines logged when the tag cannot be read, when it is absent or empty (a
// warning, or null for none) and when the value cannot be built.
struct TextExtension {
    uint32_t tag;
    int (*build)(const uint8_t *text, uint32_t len, ASN1_OCTET_STRING **out);
    const char *read_failed;
    const char *absent;
    const char *build_failed;
};

// Builds ext's value from key_params into *out (the caller's; left null
// when the tag is absent or empty), logging under the builder's name
// `func`: 0, or KM_ERROR_INVALID_ARGUMENT.
int build_text_extension(const char *func, const TextExtension &ext, const STACK_OF(KM_PARAM) *key_params,
                         ASN1_OCTET_STRING **out) {
    km::HeapBytes text;
    uint32_t len = 0;
    int n = read_text(key_params, ext.tag, &text, &len);
    if (n < 0) {
        KM_LOG_ERR_AS(func, ext.read_failed);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (n == 0 || len == 0) {
        if (ext.absent != nullptr) KM_LOG_WRN_AS(func, ext.absent);
        return 0;
    }
    km_remove_chars(text.get(), len, text.get(), &len, kBlanks);
    if (ext.build(text.get(), len, out) != 0) {
        KM_LOG_ERR_AS(func, ext.build_failed);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// ---- subject ----

// One relative distinguished name, in place inside its token: blanks are
// trimmed at both ends (the kept text moved to the start, the rest zeroed),
// tabs, line feeds and NULs removed, then "type=value" is split at the first
// '=' (the '=' becomes the type's terminator) or the whole token is a CN.
// The value ends at a second '='.
int parse_subject(uint8_t *token, uint32_t len, const char **type, const uint8_t **value, uint32_t *value_len) {
    // Traced for " CN=My Key " (11 bytes): lead is 1, end is 10 and kept is 9. After the move the
    // '=' is at 2, so the type is "CN" and the value is the 6 bytes "My Key".
    uint32_t lead = 0;
    while (lead < len && token[lead] == ' ') lead++;
    uint32_t end = len;
    while (end > lead && token[end - 1] == ' ') end--;
    uint32_t kept = end - lead;
    // Source and destination overlap, so memmove is required.
    if (lead > 0 && kept > 0) memmove(token, token + lead, kept);
    // Clears what the move left behind the kept text. For a token of spaces only, kept is 0 and
    // the whole token is cleared before it is refused below.
    zul_wipe(token + kept, static_cast<long>(len - kept));
    // Only tabs and line feeds are named because NULs are dropped in any case. Spaces are left out
    // of the set so that names of several words survive.
    km_remove_chars(token, kept, token, &kept, "\t\n");

    uint32_t eq = km_str_index(token, token + kept, '=');
    // Refuses an empty token and a type without a value, such as "CN=". When there is no '=', the
    // index equals kept and passes on to the CN case.
    if (kept == 0 || eq + 1 == kept) {
        KM_LOG_ERR("%sFailed to parse subject");
        return -1;
    }
    if (eq == kept) {
        *type = "CN";
        *value = token;
        *value_len = kept;
        return 0;
    }
    // The type is passed on as a C string pointing into the token, so it is valid only as long as
    // the caller's text.
    token[eq] = '\0';
    *type = reinterpret_cast<const char *>(token);
    // "OID.1.2.3" becomes "1.2.3". The length test keeps the comparison inside the type part.
    if (eq >= 4 && memcmp(token, "OID.", 4) == 0) *type += 4;
    *value = token + eq + 1;
    *value_len = km_str_index(*value, token + kept, '=');
    return 0;
}

int form_subject(uint8_t *text, uint32_t len, X509_NAME **out) {
    // Null or empty text gives no name and takes the same error path as a failed allocation, so a
    // subject tag that is present but empty is an error.
    bssl::UniquePtr<X509_NAME> name(text != nullptr && len > 0 ? X509_NAME_new() : nullptr);
    if (!name) {
        KM_LOG_ERR("%sFailed to allocate memory");
        return -1;
    }
    TokenWalk walk(text, len);
    const uint8_t *token = nullptr;
    uint32_t token_len = 0;
    // parse_subject writes only inside the current token, so the text still to be walked is
    // unchanged.
    while (walk.next(&token, &token_len)) {
        const char *type = nullptr;
        const uint8_t *value = nullptr;
        uint32_t value_len = 0;
        // The token lies inside the writable text.
        if (parse_subject(text + (token - text), token_len, &type, &value, &value_len) != 0) {
            KM_LOG_ERR("%sFailed to parse subject");
            return -1;
        }
        // The -1 appends and the 0 starts a new relative name, so the subject keeps the order of
        // the text. The value is copied, which lets the text be freed afterwards.
        if (!X509_NAME_add_entry_by_txt(name.get(), type, MBSTRING_ASC, value, static_cast<int>(value_len), -1, 0)) {
            KM_LOG_ERR("%sX509_NAME_add_entry_by_txt() failed");
            return -1;
        }
    }
    *out = name.release();
    return 0;
}

}  // namespace

extern "C" {

// Rows run from top to bottom, and the first failing builder ends the run. A builder that returns
// 0 without setting its output means that the extension is left out.
const km_ext_builder km_ext_builders[KM_EXT_BUILDERS_NUM] = {
    {"1.3.6.1.4.1.32473.11.3.23.7", km_build_pluv_properties, 0},
    {"extendedKeyUsage", km_build_ext_key_usage, 0},
    {"subjectAltName", km_build_subject_alt, 0},
    {"keyUsage", km_build_key_usage, 0},
};

// Returns where the rest of the text begins; the token points into data and is not terminated.
// Both outputs may be null. Null or empty input returns null and leaves them untouched, so callers
// check the length first.
const uint8_t *km_next_token(const uint8_t *data, uint32_t count, uint8_t sep, const uint8_t **token,
                             uint32_t *token_len) {
    if (data == nullptr || count == 0) return nullptr;
    uint32_t n = km_str_index(data, data + count, sep);
    if (token != nullptr) *token = data;
    if (token_len != nullptr) *token_len = n;
    // For "a,b" the token length is 1 and the result is data + 2, just past the separator. For a
    // last token the result is the end of the data.
    return n < count ? data + n + 1 : data + count;
}

int km_text_is(const uint8_t *s, size_t len, const char *literal) {
    size_t n = strlen(literal);
    // Lengths must be equal, so a prefix does not match and s needs no terminator. The test for 0
    // avoids calling memcmp with a null s.
    return n == len && (n == 0 || memcmp(s, literal, n) == 0);
}

// When the byte is missing, the result is the length of the range, so callers detect this by
// comparing with the length. Null or empty input gives 0, which fits the same rule.
uint32_t km_str_index(const uint8_t *start, const uint8_t *end, uint8_t byte) {
    if (start == nullptr || end <= start) return 0;
    size_t n = static_cast<size_t>(end - start);
    const void *hit = memchr(start, byte, n);
    return static_cast<uint32_t>(hit != nullptr ? static_cast<const uint8_t *>(hit) - start : end - start);
}

void km_remove_chars(const uint8_t *src, uint32_t len, uint8_t *dst, uint32_t *new_len, const char *set) {
    // Bad arguments leave *new_len untouched, so callers that pass their own length variable keep
    // its old value.
    if (set == nullptr || (len > 0 && (src == nullptr || dst == nullptr))) return;
    size_t set_len = strlen(set);
    uint32_t kept = 0;
    for (uint32_t k = 0; k < len; k++) {
        uint8_t c = src[k];
        // NUL is dropped whatever the set holds. It needs its own test because set_len does not
        // count the terminator of set.
        if (c == '\0' || memchr(set, c, set_len) != nullptr) continue;
        // kept does not run ahead of k, so dst may be the same buffer as src, which is how the
        // callers here use it.
        dst[kept++] = c;
    }
    if (new_len != nullptr) *new_len = kept;
    // Clears up to the old length, so dst needs room for len bytes and not just for the kept ones.
    // "a, b" with the blank set becomes "a,b" followed by one zero byte.
    if (kept < len) zul_wipe(dst + kept, static_cast<long>(len - kept));
}

ASN1_STRING *km_new_ASN1_STRING(int type, const uint8_t *data, size_t len) {
    // Checked before the length is narrowed to int below.
    if (len > KM_MAX_OUT_OCTETS) return nullptr;
    bssl::UniquePtr<ASN1_STRING> s(ASN1_STRING_type_new(type));
    // The bytes are copied, so the caller keeps data. An empty value is passed as null with length
    // 0 and gives an empty string.
    if (!s || !ASN1_STRING_set(s.get(), len > 0 ? data : nullptr, static_cast<int>(len))) return nullptr;
    return s.release();
}

// Encodes in two passes: the first, without a buffer, only measures, and the second writes into a
// string of exactly that size.
int km_encode_item(ASN1_VALUE *val, const ASN1_ITEM *it, ASN1_OCTET_STRING *out) {
    int n = ASN1_item_i2d(val, nullptr, it);
    if (n < 0) return KM_ENCODE_NO_LENGTH;
    // With null data this only allocates n bytes and sets the length; the content comes from the
    // second pass.
    if (!ASN1_STRING_set(out, nullptr, n)) return KM_ENCODE_NO_MEMORY;
    // The encoder advances the pointer it is given, so it gets a copy. Passing out->data itself
    // would leave the string pointing past its own bytes.
    uint8_t *p = out->data;
    if (ASN1_item_i2d(val, &p, it) != n) return KM_ENCODE_LENGTH_CHANGED;
    return 0;
}

// The caller's function name and message set are passed in, so each builder logs in its own words
// while the steps are shared. *out is set only on success, and the caller then owns it.
int km_encode_value(const char *func, ASN1_VALUE *val, const ASN1_ITEM *it, const km_encode_messages *msg,
                    ASN1_OCTET_STRING **out) {
    bssl::UniquePtr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
    if (!value) {
        KM_LOG_ERR_AS(func, msg->no_string);
        return -1;
    }
    int r = km_encode_item(val, it, value.get());
    if (r == KM_ENCODE_NO_LENGTH) {
        KM_LOG_ERR_AS(func, msg->no_length);
        return -1;
    }
    if (r == KM_ENCODE_NO_MEMORY) {
        KM_LOG_ERR_AS(func, msg->no_memory);
        return -1;
    }
    // What remains here is the case where the second pass gave a different length from the first.
    if (r != 0) {
        KM_LOG_ERR_AS(func, msg->failed);
        return -1;
    }
    *out = value.release();
    return 0;
}

X509_EXTENSION *create_ext_by_oid(const ASN1_OCTET_STRING *value, const char *name, int critical) {
    return km_create_ext_as(__func__, value, name, critical);
}

X509_EXTENSION *km_create_ext_as(const char *func, const ASN1_OCTET_STRING *value, const char *name, int critical) {
    // Accepts a known name or a dotted number. The extension takes copies of both the object and
    // the value, so obj is freed here and value stays with the caller.
    bssl::UniquePtr<ASN1_OBJECT> obj(OBJ_txt2obj(name, 0));
    if (!obj) {
        KM_LOG_ERR_AS(func, "%sOBJ_txt2obj() failed");
        return nullptr;
    }
    X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical, value);
    if (ext == nullptr) KM_LOG_ERR_AS(func, "%sX509_EXTENSION_create_by_OBJ() failed");
    return ext;
}

int km_build_key_usage(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params,
                       ASN1_OCTET_STRING **out) {
    uint16_t usage = 0;
    uint32_t override_value = 0;
    int n = 0;
    // n is still 0 when swd_is_gak() holds. The override is then not looked up, and the usage
    // comes from swd_get_key_usage_val() as it does for a key without the tag.
    if (!swd_is_gak(key_params, req_params) &&
        (n = km_get_tag(key_params, KM_TAG_KEY_USAGE_OVERRIDE, 0, &override_value)) < 0) {
        KM_LOG_ERR("%sswd_get_key_usage_val() failed");
        return n;
    }
    if (n > 0) {
        // Only the low 16 bits of the override are used.
        usage = static_cast<uint16_t>(override_value);
    } else if ((n = swd_get_key_usage_val(&usage, key_params)) != 0) {
        KM_LOG_ERR("%sswd_get_key_usage_val() failed");
        return n;
    }
    // The low byte carries keyUsage bits 0 to 7, the high byte bit 8 on.
    const uint8_t bits[2] = {static_cast<uint8_t>(usage), static_cast<uint8_t>(usage >> 8)};
    bssl::UniquePtr<ASN1_BIT_STRING> bs(ASN1_BIT_STRING_new());
    if (!bs) {
        KM_LOG_ERR("%sASN1_BIT_STRING_new() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Bit 0 of keyUsage is the top bit of the first byte: 0x0080 sets digitalSignature and 0x8000
    // sets decipherOnly, bit 8. Trailing zero bits are dropped in the encoding, so 0x0080 takes a
    // single content byte with 7 unused bits.
    if (!ASN1_BIT_STRING_set(bs.get(), bits, sizeof bits)) {
        KM_LOG_ERR("%sASN1_BIT_STRING_set() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A bit string's DER is never empty.
    static const km_encode_messages msg = {"%sFailed to allocate memory", "%sFailed to i2d bitstring",
                                           "%sFailed to allocate memory", "%sFailed to i2d bitstring"};
    if (km_encode_value(__func__, reinterpret_cast<ASN1_VALUE *>(bs.get()), ASN1_ITEM_rptr(ASN1_BIT_STRING), &msg,
                        out) != 0)
        return KM_ERROR_UNKNOWN_ERROR;
    return 0;
}

int km_build_ext_key_usage(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *, ASN1_OCTET_STRING **out) {
    static const TextExtension ext = {KM_TAG_EXTENDED_KEY_USAGE, build_ext_key_usage, "%sFailed to get tag",
                                      "%skey extended usage won't be added", "%sFailed to build key extended usage"};
    return build_text_extension(__func__, ext, key_params, out);
}

int km_build_subject_alt(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *, ASN1_OCTET_STRING **out) {
    static const TextExtension ext = {KM_TAG_SUBJECT_ALT_NAME, build_subject_alt, "%sFailed to get subject", nullptr,
                                      "%sFailed to add subject"};
    return build_text_extension(__func__, ext, key_params, out);
}

int create_subject(const STACK_OF(KM_PARAM) *key_params, X509_NAME **out) {
    km::HeapBytes copy;
    uint32_t len = 0;
    int n = read_text(key_params, KM_TAG_CERT_SUBJECT, &copy, &len);
    if (n < 0) {
        KM_LOG_ERR("%sFailed to get subject");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // A writable copy is needed because parse_subject edits its token in place and the default
    // text is constant.
    uint8_t fallback[kDefaultSubjectLen];
    uint8_t *text = copy.get();
    // Only a missing tag selects the default. A tag with an empty value goes on with null text and
    // is refused by form_subject.
    if (n == 0) {
        memcpy(fallback, kDefaultSubject, kDefaultSubjectLen);
        text = fallback;
        len = kDefaultSubjectLen;
    }
    if (form_subject(text, len, out) != 0) {
        KM_LOG_ERR("%sFaield to create subject");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

int km_set_cert_subject_name(X509 *cert, const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *req_params) {
    for (const km_ext_builder &row : km_ext_builders) {
        ASN1_OCTET_STRING *built = nullptr;
        if (row.build(key_params, req_params, &built) != 0) return KM_ERROR_INVALID_ARGUMENT;
        bssl::UniquePtr<ASN1_OCTET_STRING> value(built);
        if (value && swd_cert_add_ext_by_oid(cert, value.get(), row.name, row.critical) != 0)
            return KM_ERROR_UNKNOWN_ERROR;
    }
    X509_NAME *raw = nullptr;
    if (create_subject(key_params, &raw) != 0) {
        KM_LOG_ERR("%sFailed to create subject");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    bssl::UniquePtr<X509_NAME> name(raw);
    if (!X509_set_subject_name(cert, name.get())) {
        KM_LOG_ERR("%sFailed to set subject");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

}  // extern "C"
