// Accessor rules of enterprise-managed keys: a key that carries
// KM_TAG_PLUV_ENFORCED lists accessor patterns, and every begin on it must
// present caller identities under the same tag that match one of them.
//
// Patterns and identities are comma-separated byte strings that are not
// NUL-terminated; every read below is bounded by the explicit lengths, and
// nothing recurses.
#include "attest/km_pluv.h"

#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "seagrass_porting_files/port.h"
#include "platform/include/tee_internal_api.h"
#include "core/zul.h"

namespace {

const uint32_t kU32Max = 0xFFFFFFFFu;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the run of decimal digits at *pos. Returns the number of digits read
// (0 leaves *value alone), or -1 when the value does not fit in 32 bits.
long read_number(const uint8_t *s, uint32_t len, uint32_t *pos, uint32_t *value) {
    uint64_t v = 0;
    uint32_t k = *pos;
    while (k < len && is_digit(s[k])) {
        v = v * 10 + static_cast<uint64_t>(s[k] - '0');
        if (v > kU32Max) return -1;
        k++;
    }
    long n = static_cast<long>(k - *pos);
    if (n > 0) *value = static_cast<uint32_t>(v);
    *pos = k;
    return n;
}

// One pattern against one candidate, left to right without backtracking.
bool match_pattern(const uint8_t *p, uint32_t plen, const uint8_t *c, uint32_t clen) {
    uint32_t i = 0;  // position in the pattern
    uint32_t j = 0;  // position in the candidate
    while (i < plen) {
        uint8_t ch = p[i];
        if (ch == '*') {
            if (plen - i == 1) return true;  // a final '*' takes the rest
            uint8_t stop = p[i + 1];
            if (stop != '_' && stop != '#') return false;
            while (j < clen && c[j] != stop) j++;
            if (j == clen) return false;
            j++;
            i += 2;
        } else if (ch == '[') {
            i++;
            uint32_t lo = 0, hi = kU32Max;
            if (read_number(p, plen, &i, &lo) < 0) return false;
            if (plen - i < 2 || p[i] != '.' || p[i + 1] != '.') return false;
            i += 2;
            if (read_number(p, plen, &i, &hi) < 0) return false;
            if (i >= plen || p[i] != ']') return false;
            i++;
            uint32_t v = 0;
            if (read_number(c, clen, &j, &v) <= 0) return false;
            if (v < lo || v > hi) return false;
        } else {
            if (j >= clen || c[j] != ch) return false;
            i++;
            j++;
        }
    }
    return j == clen;
}

// Cuts the next comma-separated item at *pos: sets its start and length and
// moves *pos past it and its comma. Returns false when the list is used up.
// A trailing comma leaves no further item.
bool next_item(const uint8_t *list, uint32_t len, uint32_t *pos, const uint8_t **item, uint32_t *item_len) {
    uint32_t k = *pos;
    if (k >= len) return false;
    uint32_t start = k;
    while (k < len && list[k] != ',') k++;
    *item = list + start;
    *item_len = k - start;
    *pos = k < len ? k + 1 : k;
    return true;
}

}  // namespace

extern "C" {

int km_has_wildcards(const uint8_t *bytes, uint32_t len) {
    if (bytes == nullptr) return 0;
    for (uint32_t k = 0; k < len; k++) {
        uint8_t c = bytes[k];
        if (c == '*' || c == '[' || c == ']' || c == '\0') return 1;
    }
    return 0;
}

int km_match_pattern_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidate,
                          uint32_t candidate_len) {
    if (patterns == nullptr || candidate == nullptr || candidate_len == 0) return 0;
    uint32_t pos = 0;
    const uint8_t *pat;
    uint32_t pat_len;
    while (next_item(patterns, patterns_len, &pos, &pat, &pat_len)) {
        if (pat_len == 0) continue;  // an empty pattern never matches
        if (match_pattern(pat, pat_len, candidate, candidate_len)) return 1;
    }
    return 0;
}

int km_match_token_list(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidates,
                        uint32_t candidates_len) {
    if (patterns == nullptr || candidates == nullptr) return 0;
    uint32_t pos = 0;
    const uint8_t *cand;
    uint32_t cand_len;
    while (next_item(candidates, candidates_len, &pos, &cand, &cand_len)) {
        if (km_match_pattern_list(patterns, patterns_len, cand, cand_len)) return 1;
    }
    return 0;
}

int validate_accessor(const uint8_t *patterns, uint32_t patterns_len, const uint8_t *candidates,
                      uint32_t candidates_len) {
    bool have_patterns = patterns != nullptr && patterns_len > 0;
    bool have_candidates = candidates != nullptr && candidates_len > 0;
    if (!have_patterns && !have_candidates) return 0;
    if (have_patterns != have_candidates || km_has_wildcards(candidates, candidates_len)) {
        KM_LOG_ERR("%sFailed to validate accessor. provlen = %u, acclen = %u", have_candidates ? candidates_len : 0,
                   have_patterns ? patterns_len : 0);
        return KM_ERROR_VERIFICATION_FAILED;
    }
    if (km_match_token_list(patterns, patterns_len, candidates, candidates_len) == 1) return 0;
    KM_LOG_ERR("%sToken does not match");
    return KM_ERROR_VERIFICATION_FAILED;
}

int km_validate_PLUV_reqs(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *begin_params) {
    // BOOL tags count by presence; reading the value rejects one that is not 0 or 1.
    uint8_t flag = 0;
    int n = km_get_tag(key_params, KM_TAG_PLUV_ENFORCED, 0, &flag);
    if (n < 0) {
        KM_LOG_ERR("%sFailed to get tag");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (n == 0) return 0;

    flag = 0;
    if (km_get_tag(key_params, KM_TAG_PLUV_PRIVILEGED_ACCESS, 0, &flag) > 0) {
        KM_LOG_WRN("%sprivileged access permitted");
        return 0;
    }

    km_blob patterns = {nullptr, 0};
    km_blob candidates = {nullptr, 0};
    int ret;
    int np = km_get_tag(key_params, KM_TAG_PLUV_ACCESSOR_IDS, 0, &patterns);
    int nc = np < 0 ? -1 : km_get_tag(begin_params, KM_TAG_PLUV_ACCESSOR_IDS, 0, &candidates);
    if (np < 0 || nc < 0) {
        KM_LOG_ERR("%sFaield to get tags");
        ret = KM_ERROR_UNKNOWN_ERROR;
    } else {
        ret = validate_accessor(np > 0 ? patterns.data : nullptr, np > 0 ? patterns.len : 0,
                                nc > 0 ? candidates.data : nullptr, nc > 0 ? candidates.len : 0);
    }
    TEE_Free(patterns.data);
    TEE_Free(candidates.data);
    return ret;
}

int km_memcmp_len(const void *a, int a_len, const void *b, int b_len) {
    if (a_len != b_len) return -1;
    if (a == nullptr || b == nullptr || a_len <= 0) port_abort();
    return zul_memcmp(a, b, a_len);
}

const uint8_t *km_memmem(const uint8_t *buf, uint32_t len, const uint8_t *needle, uint32_t needle_len) {
    if (needle_len == 0) return buf;
    if (buf == nullptr || needle == nullptr || needle_len > len) return nullptr;
    // Every start position is tried, so an occurrence that begins inside a
    // partial match is still found.
    for (uint32_t start = 0; len - start >= needle_len; start++) {
        uint32_t k = 0;
        while (k < needle_len && buf[start + k] == needle[k]) k++;
        if (k == needle_len) return buf + start;
    }
    return nullptr;
}

void print_data(const char *text, uint32_t len) {
    if (text == nullptr || len == 0) return;
    char line[256] = {};
    // The last byte stays NUL.
    if (zul_copy(line, static_cast<long>(sizeof line) - 1, text, static_cast<long>(len)) != 0) {
        KM_LOG_ERR("%szul_copy() failed");
        return;
    }
    KM_LOG_WRN("%s%s", line);
}

}  // extern "C"
