/*
 * Logging of the service: one console line per statement, with the prefix
 * "keymaster [LVL] (function:line) ", kept on a per-command stack.
 *
 * Log texts are the system's fixed text. Every message format, the function
 * name in its prefix (the name a line is logged under, see KM_LOG_ERR_AS)
 * and its level are what the device's logs and their readers match on, and
 * they stay exactly as they are, misspellings included ("compromized",
 * "shuldn't", "is already exists", "Memoery" and the like): do not correct
 * or reword one, and give a new line a new text. The same holds for the
 * crypto module's lines (fips/fips_log.h).
 *
 * Lines are formatted into process-wide buffers; the TA is single-threaded.
 */
#ifndef KM_LOG_H
#define KM_LOG_H

#include <stdint.h>

#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KM_LOG_LEVEL_INF 0
#define KM_LOG_LEVEL_DBG 1
#define KM_LOG_LEVEL_WRN 2
#define KM_LOG_LEVEL_ERR 3

#define KM_LOG_BUF_SIZE 256

/* The prefix "keymaster [LVL] (func:line) " for a KM_LOG_LEVEL_* level
 * (another level prints "???") and a function name (null prints "(null)"),
 * in a process-wide buffer that the next call rewrites; a prefix longer
 * than KM_LOG_BUF_SIZE gives the fixed text "\n*** Logging ERORROR ***\n"
 * instead. Never null. */
const char *km_log_prefix(int level, const char *func, int line);
/* Formats a message whose format begins with "%s" (the prefix is the first
 * argument), prints it and keeps it on the log-line stack. A line is cut at
 * 255 characters; logging never fails its caller. */
void km_log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Keeps a copy of the NUL-terminated `line` (its NUL included) on the
 * log-line stack, which it creates when absent; a line that cannot be kept
 * is dropped silently. */
void km_log_push(const char *line);
/* Frees every line and the stack itself (the stack is then absent). Runs
 * after every request. */
void km_log_free(void);
/* The log-line stack, still owned by this module; null when absent. The
 * lines never enter an answer. */
STACK_OF(ASN1_OCTET_STRING) *km_log_get(void);
/* The debug level: takes any arguments and does nothing (KM_LOG_DBG). */
void km_log_debug(const char *fmt, ...);

/* Stack-protector failure: logs and ends the TA. */
void km_stack_chk_fail(void) __attribute__((noreturn));

/* Value printers for log messages: the decimal text of the 32-bit value
 * (a negative error code prints as its unsigned 32 bits, -1000 as
 * 4294966296) in one static buffer that the next call of any printer
 * overwrites, so a message uses one printer result at most. km_u64_str
 * prints "0x%08x%08x", high word first, into a buffer of its own. Never
 * null. */
const char *km_ulong_str(uint32_t v);
const char *km_error_str(int err);
const char *km_tag_str(uint32_t tag);
const char *km_purpose_str(uint32_t v);
const char *km_padding_str(uint32_t v);
const char *km_algorithm_str(uint32_t v);
const char *km_digest_str(uint32_t v);
const char *km_block_mode_str(uint32_t v);
const char *km_curve_str(uint32_t v);
const char *km_origin_str(uint32_t v);
const char *km_key_format_str(uint32_t v);
const char *km_u64_str(uint64_t v);

#ifdef __cplusplus
}
#endif

/* The log statements of the service: KM_LOG_ERR for failures, KM_LOG_WRN
 * for notable events, KM_LOG_DBG for debug lines (formatted nowhere). Every
 * message format begins with "%s", which takes the prefix; the prefix names
 * the enclosing function and line. */
#define KM_LOG_ERR(fmt, ...) km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_ERR, __func__, __LINE__), ##__VA_ARGS__)
#define KM_LOG_WRN(fmt, ...) km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_WRN, __func__, __LINE__), ##__VA_ARGS__)
#define KM_LOG_DBG(fmt, ...) km_log_debug(fmt, "", ##__VA_ARGS__)

/* The same lines under a given function name: a step that was split out of
 * a function keeps logging under that function's name. */
#define KM_LOG_ERR_AS(func, fmt, ...) km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_ERR, (func), __LINE__), ##__VA_ARGS__)
#define KM_LOG_WRN_AS(func, fmt, ...) km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_WRN, (func), __LINE__), ##__VA_ARGS__)

#endif /* KM_LOG_H */
