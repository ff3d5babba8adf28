/*
 * Logging of the service: one console line per statement, with the prefix
 * "keymaster [LVL] (function:line) ", kept on a per-command stack.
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

const char *km_log_prefix(int level, const char *func, int line);
/* Formats a message whose format begins with "%s" (the prefix is the first
 * argument), prints it and keeps it on the log-line stack. */
void km_log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void km_log_push(const char *line);
void km_log_free(void);
STACK_OF(ASN1_OCTET_STRING) *km_log_get(void);
void km_log_debug(const char *fmt, ...);

/* Stack-protector failure: logs and ends the TA. */
void km_stack_chk_fail(void) __attribute__((noreturn));

/* Value printers: decimal text of the 32-bit value in a static buffer that
 * the next call overwrites. */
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

/* Every message format begins with "%s": the prefix. */
#define KM_LOG_ERR(fmt, ...) \
    km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_ERR, __func__, __LINE__), ##__VA_ARGS__)
#define KM_LOG_WRN(fmt, ...) \
    km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_WRN, __func__, __LINE__), ##__VA_ARGS__)
#define KM_LOG_DBG(fmt, ...) km_log_debug(fmt, "", ##__VA_ARGS__)

/* The same lines under a given function name: a step that was split out of
 * a function keeps logging under that function's name. */
#define KM_LOG_ERR_AS(func, fmt, ...) \
    km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_ERR, (func), __LINE__), ##__VA_ARGS__)
#define KM_LOG_WRN_AS(func, fmt, ...) \
    km_log_line(fmt, km_log_prefix(KM_LOG_LEVEL_WRN, (func), __LINE__), ##__VA_ARGS__)

#endif /* KM_LOG_H */
