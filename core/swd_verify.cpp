// Per-command verification of a request's fields before its handler runs.
#include "core/swd_verify.h"

#include "core/km_commands.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"

namespace {

// Checks that a request carries the fields its command needs, and no others, with lengths inside
// fixed limits. swd_verify_input decodes the command number, looks up its row in a constant table
// and passes each field with its rule to swd_verify_item, stopping at the first error. That
// function tests presence, then hands a string to swd_vfy_str_len directly or walks a parameter
// set and measures each value. A command without a row is refused, so a new command needs one
// before its requests can pass.
enum Presence : uint32_t { kAbsent = 0, kRequired = 1, kOptional = 2 };

// Both limits are inclusive. For par they bound each single value in the set, not the set's size
// or its number of entries.
struct swd_vfy_rule {
    uint32_t presence;
    uint32_t min;
    uint32_t max;
};

struct swd_vfy_row {
    uint32_t cmd;
    swd_vfy_rule int0, long0, bin0, bin1, key, par;
};

// The limits are not consulted for this rule, because a field that is present already fails the
// presence test.
constexpr swd_vfy_rule N = {kAbsent, 0, 0};
// A lower limit of 0 still demands the field itself: an empty string passes, a null pointer does
// not.
constexpr swd_vfy_rule R(uint32_t lo, uint32_t hi) { return {kRequired, lo, hi}; }
constexpr swd_vfy_rule O(uint32_t lo, uint32_t hi) { return {kOptional, lo, hi}; }

// For the INTEGER fields the limits count bytes of magnitude, not the value, so R(1, 8192) on int0
// does not restrict which number is sent. Handlers have to check the range of the value
// themselves.
const swd_vfy_row swd_vfy_table[] = {
    {KM_CMD_ADD_RNG_ENTROPY, N, N, R(1, 102400), N, N, N},
    {KM_CMD_GENERATE_KEY, N, N, N, N, N, R(0, 8192)},
    {KM_CMD_GET_KEY_CHARACTERISTICS, N, N, O(0, 8192), O(0, 8192), R(1, 8192), N},
    {KM_CMD_IMPORT_KEY, R(1, 8192), N, R(1, 8192), N, N, R(0, 8192)},
    {KM_CMD_EXPORT_KEY, R(1, 8192), N, O(0, 8192), O(0, 8192), R(1, 8192), N},
    {KM_CMD_BEGIN, R(1, 8192), N, N, N, R(1, 8192), R(0, 8192)},
    {KM_CMD_UPDATE, N, R(1, 8192), R(0, 97280), N, N, O(0, 8192)},
    {KM_CMD_FINISH, N, R(1, 8192), R(0, 97280), O(0, 8192), N, O(0, 8192)},
    {KM_CMD_ABORT, N, R(1, 8192), N, N, N, N},
    {KM_CMD_ENCRYPT_KEY, R(1, 8192), N, R(1, 8192), N, N, R(0, 8192)},
    {KM_CMD_ATTEST_KEY, N, N, N, N, R(1, 8192), R(0, 8192)},
    {KM_CMD_CONFIGURE, N, N, O(0, 8192), N, N, R(0, 8192)},
    {KM_CMD_UPGRADE_KEY, R(1, 8192), N, N, N, R(1, 8192), R(0, 8192)},
    {KM_CMD_GENERATE_UAK, R(1, 8192), N, R(1, 8192), R(1, 8192), R(1, 8192), N},
    {KM_CMD_INSTALL_GAK, R(1, 8192), N, R(1, 32768), N, N, N},
    {KM_CMD_NO_HANDLER_19, N, N, R(1, 8192), N, N, N},
    {KM_CMD_GENERATE_CSR, N, N, N, N, R(1, 8192), R(0, 8192)},
};
static_assert(sizeof swd_vfy_table / sizeof swd_vfy_table[0] == 17, "verification table rows");

// Length of a field as the rules measure it: INTEGERs by their magnitude
// (the value 0 counts one byte), strings by their length.
int field_len(const ASN1_STRING *s) {
    if (s->type == V_ASN1_INTEGER || s->type == V_ASN1_NEG_INTEGER) return km_ASN1_INTEGER_len(s);
    return s->length;
}

// The result points into the constant table, so it stays valid and is not freed.
const swd_vfy_row *get_vfy_find(uint32_t cmd) {
    for (const auto &row : swd_vfy_table)
        if (row.cmd == cmd) return &row;
    KM_LOG_ERR("%sinvalid cmd: %u", cmd);
    return nullptr;
}

}  // namespace

int swd_vfy_str_len(const ASN1_STRING *s, int min, int max, const char *name) {
    int len = field_len(s);
    if (len < min || len > max) {
        KM_LOG_ERR("%serror: in->%s has invalid length %d, expected [%d, %d]", name, len, min, max);
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    return 0;
}

// rule_ptr must point to a swd_vfy_rule, a type the header does not show. is_string tells how to
// read field: nonzero for an ASN1_STRING, 0 for a parameter set. The wrong flag would misread the
// memory, as the void pointer gives the compiler nothing to check.
int swd_verify_item(const void *field, int is_string, const void *rule_ptr, const char *name) {
    const swd_vfy_rule *rule = static_cast<const swd_vfy_rule *>(rule_ptr);
    if (rule->presence != kOptional) {
        bool required = rule->presence == kRequired;
        if ((required && field == nullptr) || (!required && field != nullptr)) {
            KM_LOG_ERR("%serror: in->%s = %p, expected %s", name, field, required ? "NOT null" : "NULL");
            return KM_ERROR_UNEXPECTED_NULL_POINTER;
        }
    }
    // A null field that gets this far is either optional or meant to be absent, so there is
    // nothing to measure.
    if (field == nullptr) return 0;
    int min = static_cast<int>(rule->min), max = static_cast<int>(rule->max);
    if (is_string) return swd_vfy_str_len(static_cast<const ASN1_STRING *>(field), min, max, name);
    const STACK_OF(KM_PARAM) *set = static_cast<const STACK_OF(KM_PARAM) *>(field);
    // An empty set runs no iteration and passes, even under a required rule.
    size_t n = sk_KM_PARAM_num(set);
    for (size_t k = 0; k < n; k++) {
        const KM_PARAM *p = sk_KM_PARAM_value(set, k);
        // A parameter holds its value in b or in i. One with neither has no length to check and is
        // treated as malformed.
        if (p == nullptr || (p->b == nullptr && p->i == nullptr)) return KM_ERROR_UNKNOWN_ERROR;
        const ASN1_STRING *v = p->b != nullptr ? p->b : p->i;
        if (swd_vfy_str_len(v, min, max, "par") != 0) {
            // The tag is looked up just for the log; 0 stands in if it cannot be decoded.
            uint32_t tag = 0;
            km_param_tag_word(p, &tag);
            KM_LOG_ERR("%serror: tag %s has invalid length %d, expected [%d, %d]", km_tag_str(tag), field_len(v), min,
                       max);
            return KM_ERROR_INVALID_INPUT_LENGTH;
        }
    }
    return 0;
}

int swd_verify_input(const KM_INDATA *in) {
    // Preset so that the log line below prints a defined value if decoding fails without writing
    // one.
    uint32_t cmd = 0xFFFFFFFFu;
    if (km_get_ASN1_INTEGER(in->cmd, &cmd) != 0 || cmd >= KM_CMD_SLOTS) {
        KM_LOG_ERR("%sinvalid cmd: %u", cmd);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    const swd_vfy_row *row = get_vfy_find(cmd);
    // A number can be below KM_CMD_SLOTS and still have no row, so the range test above does not
    // replace this one.
    if (row == nullptr) {
        KM_LOG_ERR("%sinvalid cmd: %u", cmd);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    int r;
    // The order of these calls decides which error is reported when several fields are wrong.
    if ((r = swd_verify_item(in->int0, 1, &row->int0, "int0")) != 0) return r;
    if ((r = swd_verify_item(in->long0, 1, &row->long0, "long0")) != 0) return r;
    if ((r = swd_verify_item(in->bin0, 1, &row->bin0, "bin0")) != 0) return r;
    if ((r = swd_verify_item(in->bin1, 1, &row->bin1, "bin1")) != 0) return r;
    if ((r = swd_verify_item(in->key, 1, &row->key, "key")) != 0) return r;
    return swd_verify_item(in->par, 0, &row->par, "par");
}
