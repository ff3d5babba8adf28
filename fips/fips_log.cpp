// The crypto module's console line.
#include "fips/fips_log.h"

#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

#include "platform/include/tee_runtime.h"
#include "seagrass_porting_files/port.h"

extern "C" {
char fips_log_buffer[FIPS_LOG_BUFFER_SIZE];
uint32_t fips_log_name_len = 0;
}

namespace {

// Kept as arrays, not pointers, so that sizeof yields their lengths below.
const char kErrorSuffix[] = ":Ciphora] <ERROR> ";
const char kInfoSuffix[] = ":Ciphora] <INFO> ";

// Arguments must not point into fips_log_buffer, because the prefix overwrites it before they are
// formatted. The caller keeps ownership of ap and must end it.
void vlog_named(const char *name, uint32_t *name_len, int level, const char *fmt, va_list ap) {
    if (*name_len == 0) {
        // Counting the zero makes this length also the offset of the suffix: "vornkeep" gives 9,
        // with "[" at 0 and the name at 1 to 8.
        size_t n = strnlen(name, FIPS_LOG_NAME_MAX) + 1;
        *name_len = static_cast<uint32_t>(n > FIPS_LOG_NAME_MAX ? FIPS_LOG_NAME_MAX : n);
    }
    const char *suffix = level == FIPS_LOG_INFO ? kInfoSuffix : kErrorSuffix;
    size_t suffix_len = level == FIPS_LOG_INFO ? sizeof kInfoSuffix - 1 : sizeof kErrorSuffix - 1;
    // "[", the name with its zero, then the suffix over that zero: at most
    // 31 characters of the name show.
    fips_log_buffer[0] = '[';
    memcpy(fips_log_buffer + 1, name, *name_len);
    memcpy(fips_log_buffer + *name_len, suffix, suffix_len + 1);
    // For "vornkeep" at error level this is 9 + 18 = 27, leaving 485 bytes for the message and its
    // zero.
    size_t used = *name_len + suffix_len;
    // The message after the prefix, cut to the buffer (vsnprintf terminates).
    vsnprintf(fips_log_buffer + used, sizeof fips_log_buffer - used, fmt != nullptr ? fmt : "", ap);
    tee_rt_printf("%s", fips_log_buffer);
    // Printed separately because a message cut to 511 characters leaves no room for a newline in
    // the buffer.
    tee_rt_printf("\n");
}

}  // namespace

extern "C" {

void fips_vlog(int level, const char *fmt, va_list ap) { vlog_named(TZ_APP_NAME, &fips_log_name_len, level, fmt, ap); }

void fips_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fips_vlog(level, fmt, ap);
    va_end(ap);
}

void fips_log_named(const char *name, uint32_t *name_len, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_named(name, name_len, level, fmt, ap);
    va_end(ap);
}

int fips_err_print_cb(const char *str, size_t, void *) {
    // The library's text goes in as an argument, so a percent sign in it is not taken as a
    // conversion.
    fips_log(FIPS_LOG_ERROR, "%s", str != nullptr ? str : "");
    return 1;
}

int fips_err_print_queue(void) {
    fips_log(FIPS_LOG_ERROR, "All the errors in the current thread's error queue,");
    fips_log(FIPS_LOG_ERROR, "from the least recent to the most recent error:");
    ERR_print_errors_cb(fips_err_print_cb, nullptr);
    return 1;
}

}  // extern "C"
