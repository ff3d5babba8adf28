/*
 * The crypto module's console line: "[<name>:Ciphora] <ERROR> " or
 * "[<name>:Ciphora] <INFO> " followed by a message, then a newline.
 *
 * <name> is TZ_APP_NAME cut to at most 31 characters ("[vornkeep:Ciphora]
 * <ERROR> "). The line is assembled in fips_log_buffer (512 bytes, one line
 * at a time) and cut so that it and its terminating zero fit there; it is
 * printed through a format of its own ("%s"), never used as a format itself,
 * followed by a second printf of "\n". The service's own log lines
 * (core/km_log.h) are a different format.
 */
#ifndef FIPS_LOG_H
#define FIPS_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIPS_LOG_BUFFER_SIZE 512
/* Longest name prefix kept: the name's length plus one, at most this. */
#define FIPS_LOG_NAME_MAX 32

#define FIPS_LOG_ERROR 0 /* suffix ":Ciphora] <ERROR> " */
#define FIPS_LOG_INFO 1  /* suffix ":Ciphora] <INFO> " */

/* The line being assembled; holds the last line printed. */
extern char fips_log_buffer[FIPS_LOG_BUFFER_SIZE];
/* Bytes of TZ_APP_NAME copied into each line: 0 until the first line, then
 * the name's length plus one, at most FIPS_LOG_NAME_MAX; never recomputed. */
extern uint32_t fips_log_name_len;

/* Prints one module line at level (FIPS_LOG_ERROR or FIPS_LOG_INFO; any other
 * value prints as an error line) with the message fmt and its arguments. fmt
 * is a printf format written in the module's code, never outside input. */
void fips_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fips_vlog(int level, const char *fmt, va_list ap);

/* As fips_log, with another name and its own cached length (*name_len, 0
 * until computed); fips_log is this with TZ_APP_NAME and fips_log_name_len.
 * name must be readable up to its zero or FIPS_LOG_NAME_MAX bytes. */
void fips_log_named(const char *name, uint32_t *name_len, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Callback for the library's ERR_print_errors_cb: prints str (the library's
 * formatted error line) as one error line; ignores len and ctx; answers 1 so
 * that the whole queue is printed. */
int fips_err_print_cb(const char *str, size_t len, void *ctx);

/* Prints "All the errors in the current thread's error queue," and "from the
 * least recent to the most recent error:" as error lines, then every queued
 * error, oldest first, through fips_err_print_cb; the queue is left empty.
 * Answers 1 (this library's ERR_print_errors_cb has no result). */
int fips_err_print_queue(void);

#ifdef __cplusplus
}
#endif

#endif /* FIPS_LOG_H */
