// Key-parameter policy: supported values, single-value checks, the checks run
// on a new key's parameters and the begin-time compatibility checks.
#include "keys/km_key_policy.h"

#include "core/km_errors.h"
#include "keys/km_hal.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "keys/km_user_auth.h"

// Works on true arrays only: applied to a pointer, such as an array passed as a parameter, it
// would divide the pointer's size by the element's and give a wrong count.
#define KM_COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

extern "C" {

const uint32_t km_supported_algorithms[] = {KM_ALGORITHM_RSA, KM_ALGORITHM_EC, KM_ALGORITHM_AES, KM_ALGORITHM_HMAC};
// The count is taken from the initializer, so a value added to the array is picked up by in_list
// without a second edit. The same pairing is used for the lists below.
const size_t km_supported_algorithms_count = KM_COUNT_OF(km_supported_algorithms);

const uint32_t km_supported_purposes[] = {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT, KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY,
                                          KM_PURPOSE_DERIVE_KEY};
const size_t km_supported_purposes_count = KM_COUNT_OF(km_supported_purposes);

const uint32_t km_supported_paddings[] = {
    KM_PAD_NONE,    KM_PAD_PKCS7, KM_PAD_RSA_OAEP, KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_SIGN,
    KM_PAD_RSA_PSS, KM_PAD_NONE};
const size_t km_supported_paddings_count = KM_COUNT_OF(km_supported_paddings);

const uint32_t km_supported_block_modes[] = {KM_MODE_CBC, KM_MODE_CTR, KM_MODE_ECB, KM_MODE_GCM};
const size_t km_supported_block_modes_count = KM_COUNT_OF(km_supported_block_modes);

// Exponents are held as 32-bit values although the tag is 64-bit; read_row_value refuses wider
// ones before they are compared with this list.
const uint32_t km_supported_rsa_exponents[] = {65537u, 3u};
const size_t km_supported_rsa_exponents_count = KM_COUNT_OF(km_supported_rsa_exponents);

// Differs from km_supported_digests in leaving out KM_DIGEST_NONE, so an HMAC key or request
// naming no digest explicitly is refused by km_is_digest_supported.
const uint32_t km_supported_hmac_digests[] = {KM_DIGEST_SHA1,      KM_DIGEST_SHA_2_224, KM_DIGEST_SHA_2_256,
                                              KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512, KM_DIGEST_MD5};
const size_t km_supported_hmac_digests_count = KM_COUNT_OF(km_supported_hmac_digests);

const uint32_t km_supported_digests[] = {KM_DIGEST_SHA1,      KM_DIGEST_SHA_2_224, KM_DIGEST_SHA_2_256,
                                         KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512, KM_DIGEST_MD5,
                                         KM_DIGEST_NONE};
const size_t km_supported_digests_count = KM_COUNT_OF(km_supported_digests);

// Sizes are matched exactly, not as a range: 1536 lies between two entries and is still refused.
const uint32_t km_rsa_key_sizes[] = {512u, 768u, 1024u, 2048u, 3072u, 4096u};
const size_t km_rsa_key_sizes_count = KM_COUNT_OF(km_rsa_key_sizes);

// Holds the same sizes as kEcCurveBits. Keep the two in step: a size found only here would pass
// km_is_key_size_supported but fail km_key_size_to_ec_curve.
const uint32_t km_ec_key_sizes[] = {224u, 256u, 384u, 521u};
const size_t km_ec_key_sizes_count = KM_COUNT_OF(km_ec_key_sizes);

const uint32_t km_aes_key_sizes[] = {128u, 192u, 256u};
const size_t km_aes_key_sizes_count = KM_COUNT_OF(km_aes_key_sizes);

}  // extern "C"

namespace {

// Plain linear search, so the order of a list has no effect on the answer; an empty list (n = 0)
// gives false.
bool in_list(const uint32_t *list, size_t n, uint32_t v) {
    for (size_t k = 0; k < n; k++) {
        if (list[k] == v) return true;
    }
    return false;
}

// Field size in bits of each Keymaster EC curve, indexed by the curve value.
const uint32_t kEcCurveBits[] = {224u, 256u, 384u, 521u};

bool is_rsa_or_ec(uint32_t algorithm) { return algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC; }
bool is_aes_or_hmac(uint32_t algorithm) { return algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC; }
bool is_cipher_purpose(uint32_t purpose) { return purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_DECRYPT; }
bool is_signing_purpose(uint32_t purpose) { return purpose == KM_PURPOSE_SIGN || purpose == KM_PURPOSE_VERIFY; }

}  // namespace

extern "C" {

// ---- single-value checks ----

int km_is_algorithm_supported(uint32_t algorithm) {
    return in_list(km_supported_algorithms, km_supported_algorithms_count, algorithm) ? KM_ERROR_OK
                                                                                      : KM_ERROR_UNSUPPORTED_ALGORITHM;
}

int km_is_purpose_supported(uint32_t algorithm, uint32_t purpose) {
    int r = km_is_algorithm_supported(algorithm);
    if (r != KM_ERROR_OK) return r;
    return in_list(km_supported_purposes, km_supported_purposes_count, purpose) ? KM_ERROR_OK
                                                                                : KM_ERROR_UNSUPPORTED_PURPOSE;
}

int km_is_padding_supported(uint32_t purpose, uint32_t algorithm, uint32_t padding) {
    if (km_is_purpose_supported(algorithm, purpose) != KM_ERROR_OK) return KM_ERROR_UNSUPPORTED_PURPOSE;
    return in_list(km_supported_paddings, km_supported_paddings_count, padding) ? KM_ERROR_OK
                                                                                : KM_ERROR_UNSUPPORTED_PADDING_MODE;
}

int km_is_block_mode_supported(uint32_t purpose, uint32_t algorithm, uint32_t block_mode) {
    if (km_is_purpose_supported(algorithm, purpose) != KM_ERROR_OK) return KM_ERROR_UNSUPPORTED_PURPOSE;
    return in_list(km_supported_block_modes, km_supported_block_modes_count, block_mode)
               ? KM_ERROR_OK
               : KM_ERROR_UNSUPPORTED_BLOCK_MODE;
}

int km_is_digest_supported(uint32_t purpose, uint32_t algorithm, uint32_t digest) {
    if (km_is_purpose_supported(algorithm, purpose) != KM_ERROR_OK) return KM_ERROR_UNSUPPORTED_PURPOSE;
    // HMAC has its own list because it needs a real hash; the other algorithms may also name
    // KM_DIGEST_NONE.
    bool ok = algorithm == KM_ALGORITHM_HMAC
                  ? in_list(km_supported_hmac_digests, km_supported_hmac_digests_count, digest)
                  : in_list(km_supported_digests, km_supported_digests_count, digest);
    return ok ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_DIGEST;
}

// For an algorithm other than RSA each exponent fails, so through run_value_row a non-RSA key that
// carries the exponent tag at all is refused.
int km_is_rsa_exponent_supported(uint32_t algorithm, uint32_t exponent) {
    if (algorithm == KM_ALGORITHM_RSA &&
        in_list(km_supported_rsa_exponents, km_supported_rsa_exponents_count, exponent)) {
        return KM_ERROR_OK;
    }
    return KM_ERROR_INVALID_ARGUMENT;
}

int km_is_key_size_supported(uint32_t algorithm, uint32_t bits) {
    switch (algorithm) {
    case KM_ALGORITHM_RSA:
        return in_list(km_rsa_key_sizes, km_rsa_key_sizes_count, bits) ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_SIZE;
    case KM_ALGORITHM_EC:
        return in_list(km_ec_key_sizes, km_ec_key_sizes_count, bits) ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_SIZE;
    case KM_ALGORITHM_AES:
        return in_list(km_aes_key_sizes, km_aes_key_sizes_count, bits) ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_SIZE;
    case KM_ALGORITHM_HMAC:
        if (bits < KM_HMAC_MIN_KEY_BITS || bits > KM_HMAC_MAX_KEY_BITS || bits % 8 != 0) {
            KM_LOG_ERR("%sUnsupported HMAC key size = %u", bits);
            return KM_ERROR_UNSUPPORTED_KEY_SIZE;
        }
        return KM_ERROR_OK;
    default: return KM_ERROR_UNSUPPORTED_ALGORITHM;
    }
}

// Key pairs come in as PKCS8 and symmetric keys as raw bytes. An algorithm in neither group falls
// through to the last return.
int km_is_import_format_supported(uint32_t algorithm, uint32_t format) {
    if (is_rsa_or_ec(algorithm)) return format == KM_KEY_FORMAT_PKCS8 ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    if (is_aes_or_hmac(algorithm)) return format == KM_KEY_FORMAT_RAW ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    return KM_ERROR_UNSUPPORTED_ALGORITHM;
}

int km_is_export_format_supported(uint32_t algorithm, uint32_t format) {
    int r = km_is_algorithm_supported(algorithm);
    if (r != KM_ERROR_OK) return r;
    // RSA and EC export is limited to X509, which carries the public half; that is why the format
    // differs from the PKCS8 accepted on import.
    if (is_rsa_or_ec(algorithm)) return format == KM_KEY_FORMAT_X509 ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    // The algorithm was checked above, so only AES and HMAC get this far.
    return format == KM_KEY_FORMAT_RAW ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_KEY_FORMAT;
}

// The curve value is the index into kEcCurveBits: curve 1 gives 256, curve 3 gives 521, and 4 or
// more is refused before the array is read. On failure *bits is left untouched.
int km_ec_curve_to_key_size(uint32_t curve, uint32_t *bits) {
    if (curve >= KM_COUNT_OF(kEcCurveBits)) return KM_ERROR_UNSUPPORTED_EC_CURVE;
    *bits = kEcCurveBits[curve];
    return KM_ERROR_OK;
}

// Inverse of km_ec_curve_to_key_size: 384 is found at index 2, so *curve becomes 2. It relies on
// the sizes in kEcCurveBits being distinct; with a repeated size the lower curve would win. On
// failure *curve is left untouched.
int km_key_size_to_ec_curve(uint32_t bits, uint32_t *curve) {
    for (uint32_t c = 0; c < KM_COUNT_OF(kEcCurveBits); c++) {
        if (kEcCurveBits[c] == bits) {
            *curve = c;
            return KM_ERROR_OK;
        }
    }
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
}

// ---- check tables ----

const km_key_param_check km_key_param_checks[] = {
    {km_is_purpose_supported, nullptr, KM_TAG_PURPOSE, KM_ERROR_UNSUPPORTED_PURPOSE},
    {km_is_key_size_supported, nullptr, KM_TAG_KEY_SIZE, KM_ERROR_UNSUPPORTED_KEY_SIZE},
    {km_is_rsa_exponent_supported, nullptr, KM_TAG_RSA_PUBLIC_EXPONENT, KM_ERROR_INVALID_ARGUMENT},
    {nullptr, km_is_block_mode_supported, KM_TAG_BLOCK_MODE, KM_ERROR_UNSUPPORTED_BLOCK_MODE},
    {nullptr, km_is_padding_supported, KM_TAG_PADDING, KM_ERROR_UNSUPPORTED_PADDING_MODE},
    {nullptr, km_is_digest_supported, KM_TAG_DIGEST, KM_ERROR_UNSUPPORTED_DIGEST},
};
const size_t km_key_param_checks_count = KM_COUNT_OF(km_key_param_checks);

// The error column is what km_validate_operation_tags returns both for a value that is not
// supported at all and for one the key does not authorize, so callers see the INCOMPATIBLE code in
// either case.
const km_operation_tag_check km_operation_tag_checks[] = {
    {KM_TAG_PADDING, km_is_padding_supported, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
    {KM_TAG_DIGEST, km_is_digest_supported, KM_ERROR_INCOMPATIBLE_DIGEST},
    {KM_TAG_BLOCK_MODE, km_is_block_mode_supported, KM_ERROR_INCOMPATIBLE_BLOCK_MODE},
};
const size_t km_operation_tag_checks_count = KM_COUNT_OF(km_operation_tag_checks);

}  // extern "C"

namespace {

// Non-EC keys may not name a curve.
int check_ec_curve_tag(const STACK_OF(KM_PARAM) *set, uint32_t algorithm) {
    if (algorithm == KM_ALGORITHM_EC) return KM_ERROR_OK;
    // Comparing with 0 also catches a negative count, so a failed lookup refuses the key just as a
    // present tag does.
    if (km_get_tag(set, KM_TAG_EC_CURVE, 0, nullptr) != 0) {
        KM_LOG_ERR("%sKey for algorithm %s can not be generated with requested EC_CURVE tag",
                   km_algorithm_str(algorithm));
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return KM_ERROR_OK;
}

// Private keys of RSA and EC never leave the TA.
int check_exportable_tag(const STACK_OF(KM_PARAM) *set, uint32_t algorithm) {
    // Symmetric keys may carry the tag.
    if (!is_rsa_or_ec(algorithm)) return KM_ERROR_OK;
    int n = km_get_tag(set, KM_TAG_EXPORTABLE, 0, nullptr);
    if (n < 0) {
        KM_LOG_ERR("%sFailed to get KM_TAG_EXPORTALBE tag count from shared memory");
        return n;
    }
    // Presence alone is enough to refuse; the tag's value is not read.
    if (n > 0) {
        KM_LOG_ERR("%sRSA and EC keys can not be generated with KM_TAG_EXPORTALBE tag");
        return KM_ERROR_INVALID_TAG;
    }
    return KM_ERROR_OK;
}

// Checks KM_TAG_MIN_MAC_LENGTH against what the algorithm can produce. AES needs it only when GCM
// is among the block modes, HMAC needs it in every case, and other algorithms pass once the tag
// lookup itself has succeeded.
int km_verify_min_mac_len(const STACK_OF(KM_PARAM) *set, uint32_t algorithm) {
    uint32_t min_mac = 0;
    int n_min = km_get_tag(set, KM_TAG_MIN_MAC_LENGTH, 0, &min_mac);
    if (n_min < 0) {
        KM_LOG_ERR("%sFailed to get min_mac_length");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // An absent tag counts as length 0, which makes the GCM range check below fail without a
    // separate presence test.
    if (n_min == 0) min_mac = 0;

    if (algorithm == KM_ALGORITHM_AES) {
        const uint32_t gcm = KM_MODE_GCM;
        int has_gcm = km_is_tag_value_exist(set, KM_TAG_BLOCK_MODE, &gcm);
        if (has_gcm < 0) {
            KM_LOG_ERR("%sFailed to check block mode");
            return KM_ERROR_INVALID_ARGUMENT;
        }
        // Leaves 96, 104, 112, 120 and 128 bits for GCM. For example, 100 is in range but fails on
        // 100 % 8 = 4.
        if (has_gcm == 1 && (min_mac < 96 || min_mac > 128 || min_mac % 8 != 0)) {
            KM_LOG_ERR("%sMin_mac_len %u is not valid for AES GCM encryption mode", min_mac);
            return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
        }
        return KM_ERROR_OK;
    }

    if (algorithm == KM_ALGORITHM_HMAC) {
        if (n_min == 0) {
            KM_LOG_ERR("%sMin mac length must be present in parameters");
            return KM_ERROR_INVALID_ARGUMENT;
        }
        // Runs before km_check_key_params limits HMAC to one digest, so several may still be
        // present here; none at all is an error because there would be no length to compare with.
        int n_digest = km_get_tag(set, KM_TAG_DIGEST, 0, nullptr);
        if (n_digest < 1) {
            KM_LOG_ERR("%sError. No valid Digest TAG.");
            return KM_ERROR_UNSUPPORTED_DIGEST;
        }
        uint32_t largest = 0;
        size_t pos = 0;
        // Walks the digests with one cursor and keeps the numerically largest value, using the
        // Keymaster numbering in which a higher digest value means a longer output. A new digest
        // that breaks that order would make the upper bound wrong.
        for (int k = 0; k < n_digest; k++) {
            uint32_t d = 0;
            if (km_get_next_tag(set, KM_TAG_DIGEST, &pos, &d) != 1) return KM_ERROR_INVALID_ARGUMENT;
            if (k == 0 || d > largest) largest = d;
        }
        uint32_t bits = 0;
        int r = hal_get_digest_bit_len(largest, &bits);
        if (r != 0) return r;
        // A tag cannot be longer than the digest. With SHA-256, bits is 256, so 264 fails here,
        // while 64, 72 and so on up to 256 pass both this test and the next.
        if (min_mac > bits) return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
        if (min_mac < 64 || min_mac % 8 != 0) {
            KM_LOG_ERR("%sMin_mac_len %u is not valid for HMAC", min_mac);
            return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
        }
    }
    return KM_ERROR_OK;
}

// The value is 32 bits wide, which suits the enumerated tags listed below. A ULONG tag such as the
// RSA exponent is handled as uint64_t elsewhere and could not be listed this way.
struct ImplicitParam {
    uint32_t tag;
    uint32_t value;
};

// ENCRYPT and VERIFY are the public-key operations of RSA, which need no private key. Tags may
// repeat in these lists, since each entry is added on its own.
const ImplicitParam kRsaImplicit[] = {{KM_TAG_PADDING, KM_PAD_NONE},
                                      {KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT},
                                      {KM_TAG_DIGEST, KM_DIGEST_NONE},
                                      {KM_TAG_PURPOSE, KM_PURPOSE_VERIFY}};
const ImplicitParam kEcImplicit[] = {{KM_TAG_DIGEST, KM_DIGEST_NONE}, {KM_TAG_PURPOSE, KM_PURPOSE_VERIFY}};
const ImplicitParam kAesImplicit[] = {{KM_TAG_PADDING, KM_PAD_NONE},
                                      {KM_TAG_BLOCK_MODE, KM_MODE_ECB},
                                      {KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT},
                                      {KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT}};
// No digest is added for HMAC: KM_DIGEST_NONE is not in its digest list and would make the digest
// row fail.
const ImplicitParam kHmacImplicit[] = {{KM_TAG_PURPOSE, KM_PURPOSE_VERIFY}};

// Adds the values every key of the algorithm allows, flagged internal so that
// they are neither stored in the blob nor returned. All are repeatable tags,
// so a 0 from km_add_tag means the value is already there.
int add_implicit_params(STACK_OF(KM_PARAM) *set, uint32_t algorithm) {
    const ImplicitParam *list = nullptr;
    size_t n = 0;
    switch (algorithm) {
    case KM_ALGORITHM_RSA:
        list = kRsaImplicit;
        n = KM_COUNT_OF(kRsaImplicit);
        break;
    case KM_ALGORITHM_EC:
        list = kEcImplicit;
        n = KM_COUNT_OF(kEcImplicit);
        break;
    case KM_ALGORITHM_AES:
        list = kAesImplicit;
        n = KM_COUNT_OF(kAesImplicit);
        break;
    case KM_ALGORITHM_HMAC:
        list = kHmacImplicit;
        n = KM_COUNT_OF(kHmacImplicit);
        break;
    default: return KM_ERROR_OK;
    }
    for (size_t k = 0; k < n; k++) {
        if (km_add_tag(set, list[k].tag, &list[k].value, KM_PARAM_FLAG_INTERNAL) < 0) return KM_ERROR_INVALID_ARGUMENT;
    }
    return KM_ERROR_OK;
}

// Reads the next occurrence of a value-checked row's tag from *pos on.
// RSA_PUBLIC_EXPONENT is 64-bit: the checks see 32 bits, so larger values are
// refused here rather than silently cut to their low word.
int read_row_value(const STACK_OF(KM_PARAM) *set, uint32_t tag, size_t *pos, uint32_t *out) {
    // The lookup writes a 64-bit value for a ULONG tag, so it needs a uint64_t to write to.
    // Exponent 4294967299 shows why the limit matters: its low word is 3, which would pass as a
    // supported exponent.
    if (KM_TAG_TYPE(tag) == KM_ULONG) {
        uint64_t v = 0;
        int r = km_get_next_tag(set, tag, pos, &v);
        if (r != 1) return -1;
        if (v > 0xFFFFFFFFull) return KM_ERROR_INVALID_ARGUMENT;
        *out = static_cast<uint32_t>(v);
        return KM_ERROR_OK;
    }
    // A missing occurrence gives -1, which the caller passes on as its own result.
    return km_get_next_tag(set, tag, pos, out) == 1 ? KM_ERROR_OK : -1;
}

// Rows checked value by value: (algorithm, value); the check's own result fails.
int run_value_row(const STACK_OF(KM_PARAM) *set, uint32_t algorithm, const km_key_param_check &row) {
    // An absent tag gives n = 0 and passes, so these rows judge the values that are present and do
    // not require a tag to exist.
    int n = km_get_tag(set, row.tag, 0, nullptr);
    if (n < 0) return n;
    size_t pos = 0;
    for (int k = 0; k < n; k++) {
        uint32_t v = 0;
        int r = read_row_value(set, row.tag, &pos, &v);
        // The result of the check is returned as it is; the row's error field is not used in this
        // pass.
        if (r != KM_ERROR_OK) return r;
        r = row.check_value(algorithm, v);
        if (r != KM_ERROR_OK) return r;
    }
    return KM_ERROR_OK;
}

// Rows checked against the key's purposes: every value must be accepted for
// at least one of them, else the row's error. The purposes are read once
// (the value rows have limited them to the supported ones), so the row is
// one pass over the set however many values it has.
int run_purpose_row(const STACK_OF(KM_PARAM) *set, uint32_t algorithm, int n_purposes, const km_key_param_check &row) {
    int n = km_get_tag(set, row.tag, 0, nullptr);
    if (n < 0) return n;
    if (n == 0) return KM_ERROR_OK;
    uint32_t purposes[8];
    size_t n_distinct = 0, pos = 0;
    for (int p = 0; p < n_purposes; p++) {
        uint32_t purpose = 0;
        if (km_get_next_tag(set, KM_TAG_PURPOSE, &pos, &purpose) != 1) return row.error;
        if (in_list(purposes, n_distinct, purpose)) continue;
        if (n_distinct == KM_COUNT_OF(purposes)) return row.error;
        purposes[n_distinct++] = purpose;
    }
    pos = 0;
    for (int k = 0; k < n; k++) {
        uint32_t v = 0;
        if (km_get_next_tag(set, row.tag, &pos, &v) != 1) return row.error;
        bool accepted = false;
        for (size_t p = 0; p < n_distinct && !accepted; p++)
            accepted = row.check_for_purpose(purposes[p], algorithm, v) == KM_ERROR_OK;
        if (!accepted) return row.error;
    }
    return KM_ERROR_OK;
}

}  // namespace

extern "C" {

// Validates a new key's parameters and also changes the set: implicit entries are added part way
// through and remain even if a later check fails. The steps depend on their order, as the tag
// checks look at what the caller asked for, while the table passes cover the implicit values too.
// *algorithm_out is written only on success and the pointer may be null.
int km_check_key_params(STACK_OF(KM_PARAM) *set, uint32_t *algorithm_out) {
    uint32_t algorithm = 0;
    // Exactly one algorithm tag is required: a missing one, a repeated one and a failed lookup are
    // all refused.
    if (km_get_tag(set, KM_TAG_ALGORITHM, 0, &algorithm) != 1) {
        KM_LOG_ERR("%sNo valid algorithm tag!");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    int r = check_ec_curve_tag(set, algorithm);
    if (r != KM_ERROR_OK) return r;
    r = check_exportable_tag(set, algorithm);
    if (r != KM_ERROR_OK) return r;
    r = km_verify_min_mac_len(set, algorithm);
    if (r != KM_ERROR_OK) return r;

    if (algorithm == KM_ALGORITHM_HMAC) {
        // A count below 1 needs no test here, because km_verify_min_mac_len has already refused it
        // for HMAC.
        int n_digest = km_get_tag(set, KM_TAG_DIGEST, 0, nullptr);
        if (n_digest > 1) {
            KM_LOG_ERR("%sRequested %d digests for hmac", n_digest);
            return KM_ERROR_UNSUPPORTED_DIGEST;
        }
    }

    r = add_implicit_params(set, algorithm);
    if (r != KM_ERROR_OK) return r;

    // First pass, over rows with check_value set. It must precede the purpose pass, which relies
    // on the purposes being limited to supported ones.
    for (size_t k = 0; k < km_key_param_checks_count; k++) {
        const km_key_param_check &row = km_key_param_checks[k];
        if (row.check_value == nullptr) continue;
        r = run_value_row(set, algorithm, row);
        if (r != KM_ERROR_OK) return r;
    }

    // Counted after add_implicit_params, so implicit purposes are included. A count taken earlier
    // would leave run_purpose_row short of some purposes.
    int n_purposes = km_get_tag(set, KM_TAG_PURPOSE, 0, nullptr);
    if (n_purposes < 0) return KM_ERROR_UNSUPPORTED_PURPOSE;
    for (size_t k = 0; k < km_key_param_checks_count; k++) {
        const km_key_param_check &row = km_key_param_checks[k];
        if (row.check_for_purpose == nullptr) continue;
        r = run_purpose_row(set, algorithm, n_purposes, row);
        if (r != KM_ERROR_OK) return r;
    }

    // Only a negative answer is an error; whether authentication is needed does not affect
    // acceptance here.
    r = swd_is_key_requires_authentication(set);
    if (r < 0) return r;

    if (algorithm_out != nullptr) *algorithm_out = algorithm;
    return KM_ERROR_OK;
}

// Checks that purpose, algorithm, padding and digest fit together at begin time. Digest and
// padding come from the request, the key size from the key. Whether the key authorizes the
// requested values is a separate question, answered by km_validate_operation_tags.
int km_check_operation_params(uint32_t purpose, uint32_t algorithm, const STACK_OF(KM_PARAM) *request,
                              const STACK_OF(KM_PARAM) *key) {
    int r = km_is_purpose_supported(algorithm, purpose);
    if (r != KM_ERROR_OK) return r;

    // DERIVE_KEY is neither a cipher nor a signing purpose, so it passes this test for every
    // supported algorithm.
    if ((is_cipher_purpose(purpose) && (algorithm == KM_ALGORITHM_HMAC || algorithm == KM_ALGORITHM_EC)) ||
        (is_signing_purpose(purpose) && algorithm == KM_ALGORITHM_AES)) {
        return KM_ERROR_UNSUPPORTED_PURPOSE;
    }

    uint32_t key_size = 0;
    uint32_t digest = KM_DIGEST_NONE;
    uint32_t padding = KM_PAD_NONE;
    int n_size = km_get_tag(key, KM_TAG_KEY_SIZE, 0, &key_size);
    int n_digest = km_get_tag(request, KM_TAG_DIGEST, 0, &digest);
    int n_padding = km_get_tag(request, KM_TAG_PADDING, 0, &padding);
    if (n_size < 0 || n_digest < 0 || n_padding < 0) return KM_ERROR_UNKNOWN_ERROR;
    // The counts decide whether a tag is absent; setting the defaults here keeps the comparisons
    // below independent of what the lookup left in the variables.
    if (n_size == 0) key_size = 0;
    if (n_digest == 0) digest = KM_DIGEST_NONE;
    if (n_padding == 0) padding = KM_PAD_NONE;

    if (algorithm == KM_ALGORITHM_AES) {
        // A request without padding reads as KM_PAD_NONE and is accepted for AES, unlike RSA at
        // the end of this function.
        return (padding == KM_PAD_NONE || padding == KM_PAD_PKCS7) ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }
    if (algorithm != KM_ALGORITHM_RSA) return KM_ERROR_OK;

    // RSA.
    if (is_cipher_purpose(purpose) && padding == KM_PAD_RSA_OAEP && digest == KM_DIGEST_NONE) {
        // A missing digest was defaulted to KM_DIGEST_NONE, so OAEP without a digest tag gets the
        // same error as OAEP with an explicit NONE.
        return KM_ERROR_INCOMPATIBLE_DIGEST;
    }
    bool padding_ok;
    if (is_cipher_purpose(purpose)) {
        padding_ok = padding == KM_PAD_NONE || padding == KM_PAD_RSA_OAEP || padding == KM_PAD_RSA_PKCS1_1_5_ENCRYPT;
    } else {
        // Reached by each purpose other than encrypt and decrypt, so DERIVE_KEY on an RSA key is
        // held to the signing paddings.
        padding_ok = padding == KM_PAD_NONE || padding == KM_PAD_RSA_PSS || padding == KM_PAD_RSA_PKCS1_1_5_SIGN;
    }
    if (!padding_ok) return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    if (padding == KM_PAD_RSA_PSS) {
        // Must come before the comparison with NONE: an absent digest has been defaulted to that
        // value, and the two cases return different errors.
        if (n_digest == 0) return KM_ERROR_UNSUPPORTED_DIGEST;
        if (digest == KM_DIGEST_NONE) return KM_ERROR_INCOMPATIBLE_DIGEST;
        // A 1024-bit modulus cannot hold a SHA-512 PSS encoding with a
        // digest-length salt.
        if (digest == KM_DIGEST_SHA_2_512 && key_size == 1024 && is_signing_purpose(purpose)) {
            // The encoding takes hash + salt + 2 bytes: 64 + 64 + 2 = 130, more than the 128 bytes
            // of a 1024-bit modulus. SHA-384 needs 48 + 48 + 2 = 98 and fits.
            return KM_ERROR_INCOMPATIBLE_DIGEST;
        }
    }
    // RSA requests must state their padding. An absent tag passed the tests above as KM_PAD_NONE,
    // so only the count tells it from an explicit NONE, which is accepted.
    if (n_padding == 0) return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    return KM_ERROR_OK;
}

int km_validate_operation_tags(uint32_t purpose, uint32_t algorithm, const STACK_OF(KM_PARAM) *request,
                               const STACK_OF(KM_PARAM) *key) {
    for (size_t k = 0; k < km_operation_tag_checks_count; k++) {
        const km_operation_tag_check &row = km_operation_tag_checks[k];
        uint32_t value = 0;
        int n = km_get_tag(request, row.tag, 0, &value);
        if (n == 0) continue;
        int r = KM_ERROR_OK;
        if (n < 0) {
            r = n;
        } else if (row.check(purpose, algorithm, value) != KM_ERROR_OK) {
            r = row.error;
        } else {
            int found = km_is_tag_value_exist(key, row.tag, &value);
            if (found == 0)
                KM_LOG_ERR("%sIncompatible tag %s, requested %u but not authorized", km_tag_str(row.tag), value);
            if (found != 1) r = row.error;
        }
        // Every failure of this begin step logs the step's line.
        if (r != KM_ERROR_OK) {
            KM_LOG_ERR("%sFailed with error: %s", km_error_str(r));
            return r;
        }
    }
    return KM_ERROR_OK;
}

// Works out the key size from the size tag, the curve tag or both, which must then agree.
// *key_size is written only on success.
int get_key_size(const STACK_OF(KM_PARAM) *set, uint32_t *key_size) {
    uint32_t curve = 0;
    uint32_t size = 0;
    int n_curve = km_get_tag(set, KM_TAG_EC_CURVE, 0, &curve);
    if (n_curve < 0) {
        KM_LOG_ERR("%sError. Can't get valid' QX_TAG_EC_CURVE tag");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    int n_size = km_get_tag(set, KM_TAG_KEY_SIZE, 0, &size);
    if (n_size < 0) {
        KM_LOG_ERR("%sError. Can't get valid' key size tag");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (n_curve == 0 && n_size == 0) {
        KM_LOG_ERR("%sNo ec_curve and key_szie tags!");
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }
    // Without a curve the size is returned as given, not compared with any list;
    // km_is_key_size_supported does that.
    if (n_curve == 0) {
        *key_size = size;
        return KM_ERROR_OK;
    }
    uint32_t curve_bits = 0;
    int r = km_ec_curve_to_key_size(curve, &curve_bits);
    if (r != KM_ERROR_OK) {
        KM_LOG_ERR("%sFailed to get key size by ec curve.");
        return r;
    }
    if (n_size == 0) {
        *key_size = curve_bits;
        return KM_ERROR_OK;
    }
    uint32_t size_curve = 0;
    // With a curve present the size must itself belong to a curve, so 2048 ends here with
    // KM_ERROR_UNSUPPORTED_KEY_SIZE rather than as a mismatch below.
    r = km_key_size_to_ec_curve(size, &size_curve);
    if (r != KM_ERROR_OK) {
        KM_LOG_ERR("%sFailed to get ec curve by key size.");
        return r;
    }
    // Compares in both directions. Curve 1 with size 384 gives curve_bits = 256 and size_curve =
    // 2, so the pair is refused; curve 1 with 256 agrees on both.
    if (size != curve_bits || curve != size_curve) {
        KM_LOG_ERR("%sRequested key size and ec_curve are not compatible");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    *key_size = size;
    return KM_ERROR_OK;
}

}  // extern "C"
