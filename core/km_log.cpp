// Log lines of the service, the per-command log-line stack and the value
// printers.
#include "core/km_log.h"

#include "core/km_types.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "seagrass_porting_files/port.h"
#include "platform/include/tee_runtime.h"

namespace {

const char kServiceName[] = "keymaster ";
const char kPrefixFallback[] = "\n*** Logging ERORROR ***\n";
// Indexed by the KM_LOG_LEVEL values, so the order must match them.
const char *const kLevelNames[] = {"INF", "DBG", "WRN", "ERR"};

// These buffers are shared by all callers without a lock, and a returned text lasts until the next
// call that uses the same buffer.
char g_prefix[KM_LOG_BUF_SIZE];
char g_line[KM_LOG_BUF_SIZE];
STACK_OF(ASN1_OCTET_STRING) *g_log_stack = nullptr;
// Ten digits of 4294967295 and the NUL.
char g_num[11];
char g_num64[40];

}  // namespace

extern "C" {

// "%s[%s] (%s:%d) " with the service name, the level name, the function and
// the line, assembled without a formatter: the same bytes snprintf would
// write into the 256-byte buffer (at most 255 characters and the NUL).
const char *km_log_prefix(int level, const char *func, int line) {
    const char *name = (level >= 0 && level <= 3) ? kLevelNames[level] : "???";
    char digits[12];
    size_t nd = 0;
    uint32_t mag = line < 0 ? 0u - static_cast<uint32_t>(line) : static_cast<uint32_t>(line);
    do {
        digits[sizeof digits - 1 - nd++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    if (line < 0) digits[sizeof digits - 1 - nd++] = '-';
    const char *fn = func != nullptr ? func : "(null)";
    const struct {
        const char *p;
        size_t n;
    } pieces[] = {
        {kServiceName, sizeof kServiceName - 1}, {"[", 1}, {name, strlen(name)}, {"] (", 3}, {fn, strlen(fn)}, {":", 1},
        {digits + sizeof digits - nd, nd},       {") ", 2}};
    size_t total = 0;
    for (const auto &piece : pieces) total += piece.n;
    if (total > KM_LOG_BUF_SIZE) return kPrefixFallback;
    if (total < KM_LOG_BUF_SIZE) {
        // Whole: the pieces one after another.
        char *at = g_prefix;
        for (const auto &piece : pieces) {
            memcpy(at, piece.p, piece.n);
            at += piece.n;
        }
        *at = '\0';
        return g_prefix;
    }
    size_t at = 0;
    for (const auto &piece : pieces) {
        size_t n = piece.n < KM_LOG_BUF_SIZE - 1 - at ? piece.n : KM_LOG_BUF_SIZE - 1 - at;
        memcpy(g_prefix + at, piece.p, n);
        at += n;
    }
    g_prefix[at] = '\0';
    g_prefix[KM_LOG_BUF_SIZE - 1] = '\0';
    return g_prefix;
}

void km_log_push(const char *line) {
    if (g_log_stack == nullptr) {
        g_log_stack = sk_ASN1_OCTET_STRING_new_null();
        if (g_log_stack == nullptr) return;
    }
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    if (s == nullptr) return;
    if (!ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char *>(line), static_cast<int>(strlen(line) + 1)) ||
        !sk_ASN1_OCTET_STRING_push(g_log_stack, s)) {
        ASN1_OCTET_STRING_free(s);
    }
}

// The message is formatted once, straight behind the prefix: a format that
// begins with "%s" takes the prefix as its first argument, which is copied
// rather than formatted. The line holds the same bytes either way.
void km_log_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (fmt[0] == '%' && fmt[1] == 's') {
        // Taking the prefix out of ap leaves it at the first argument for the rest of the format,
        // which is why formatting goes on from fmt + 2.
        const char *prefix = va_arg(ap, const char *);
        size_t n = strlen(prefix);
        if (n > KM_LOG_BUF_SIZE - 1) n = KM_LOG_BUF_SIZE - 1;
        memcpy(g_line, prefix, n);
        g_line[n] = '\0';
        // A prefix of 40 characters leaves 216 bytes for the message, NUL included; longer
        // messages are cut.
        if (n < KM_LOG_BUF_SIZE - 1) vsnprintf(g_line + n, sizeof g_line - n, fmt + 2, ap);
    } else {
        vsnprintf(g_line, sizeof g_line, fmt, ap);
    }
    va_end(ap);
    g_line[KM_LOG_BUF_SIZE - 1] = '\0';
    // The newline goes to the console only; the stacked copy has none.
    tee_rt_printf("%s\n", g_line);
    km_log_push(g_line);
}

void km_log_free(void) {
    if (g_log_stack == nullptr) return;
    while (sk_ASN1_OCTET_STRING_num(g_log_stack) > 0) ASN1_OCTET_STRING_free(sk_ASN1_OCTET_STRING_pop(g_log_stack));
    sk_ASN1_OCTET_STRING_free(g_log_stack);
    // Back to null, so the next push starts a new stack instead of using the freed one.
    g_log_stack = nullptr;
}

// The stack stays owned here: the pointer is null before the first push and dangles after
// km_log_free().
STACK_OF(ASN1_OCTET_STRING) *km_log_get(void) { return g_log_stack; }

// Debug lines are neither printed nor stacked, though the arguments of KM_LOG_DBG are still
// evaluated.
void km_log_debug(const char *fmt, ...) { (void)fmt; }

void km_stack_chk_fail(void) {
    km_log_line("%sStack smashing detected", km_log_prefix(KM_LOG_LEVEL_ERR, "__stack_chk_fail", __LINE__));
    port_abort();
}

const char *km_ulong_str(uint32_t v) {
    snprintf(g_num, sizeof g_num, "%lu", static_cast<unsigned long>(v));
    return g_num;
}

const char *km_error_str(int err) {
    // Goes through uint32_t first, so -38 prints as 4294967258; a 64-bit long would otherwise
    // sign-extend to more digits than g_num holds.
    snprintf(g_num, sizeof g_num, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(err)));
    return g_num;
}

// These printers share g_num with km_error_str(), so two of them in one log statement would show
// the same text twice.
const char *km_tag_str(uint32_t tag) { return km_ulong_str(tag); }
const char *km_purpose_str(uint32_t v) { return km_ulong_str(v); }
const char *km_padding_str(uint32_t v) { return km_ulong_str(v); }
const char *km_algorithm_str(uint32_t v) { return km_ulong_str(v); }
const char *km_digest_str(uint32_t v) { return km_ulong_str(v); }
const char *km_block_mode_str(uint32_t v) { return km_ulong_str(v); }
const char *km_curve_str(uint32_t v) { return km_ulong_str(v); }
const char *km_origin_str(uint32_t v) { return km_ulong_str(v); }
const char *km_key_format_str(uint32_t v) { return km_ulong_str(v); }

const char *km_u64_str(uint64_t v) {
    // Printed as two 32-bit halves padded to 8 digits, so 1 becomes 0x0000000000000001. The
    // separate buffer lets it stand beside a decimal printer in one message.
    snprintf(g_num64, sizeof g_num64, "0x%08x%08x", static_cast<unsigned>(v >> 32),
             static_cast<unsigned>(v & 0xffffffffu));
    return g_num64;
}

}  // extern "C"
