// The crypto module's power-on self-test, run by the TA's load-time
// initialiser before any entry point.
#include "fips/fips_manager.h"

#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "fips/drbg/fips_drbg.h"
#include "fips/drbg/fips_drbg_test.h"
#include "fips/fips_err.h"
#include "fips/fips_integrity.h"
#include "fips/fips_kat.h"
#include "fips/fips_kbkdf.h"
#include "fips/fips_log.h"
#include "fips/fips_test_seams.h"
#include "platform/include/tee_runtime.h"
#include "platform/include/tee_ta_api.h"

namespace {

int fips_approved_flag = 0;

// The text of one queued error: the library's error string, with the
// module's own reason name for its library and the name a module reason
// carries as error data where the library's table has another name for the
// number.
void error_text(uint32_t packed, const char *data, int flags, char *buf, size_t len) {
    const char *name = ERR_GET_LIB(packed) == FIPS_ERR_LIB ? fips_reason_string(ERR_GET_REASON(packed)) : nullptr;
    if (name != nullptr) {
        snprintf(buf, len, "error:%08x:FIPS routines:OPENSSL_internal:%s", packed, name);
        return;
    }
    ERR_error_string_n(packed, buf, len);
    if (data != nullptr && (flags & ERR_FLAG_STRING) != 0 && data[0] != '\0') {
        size_t used = strnlen(buf, len);
        if (used + 1 < len) snprintf(buf + used, len - used, ":%s", data);
    }
}

[[noreturn]] void post_failed(int code) {
    fips_approved_flag = 0;
    const char *data = nullptr;
    int flags = 0;
    uint32_t e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
    if (e != 0) {
        char text[256];
        error_text(e, data, flags, text, sizeof text);
        fips_log(FIPS_LOG_ERROR, "%s", text);
    }
    fips_log(FIPS_LOG_ERROR, "POST failed (%d) reason (%d), invoking exit(EXIT_FAILURE) : [%u] %s", fips_approved_flag,
             code, 0u, FIPS_MODULE_VERSION);
    tee_rt_exit(1);
}

}  // namespace

extern "C" {

int fips_run_kats(void) {
    int ok = 1;
    ok &= fips_kat_drbg();
    ok &= fips_kat_sha1();
    ok &= fips_kat_hmac();
    ok &= fips_kat_aes_ecb();
    ok &= fips_kat_aes_gcm();
    ok &= fips_kat_cmac();
    ok &= fips_kat_rsa();
    ok &= fips_kat_dsa();
    ok &= fips_kat_ecdsa();
    ok &= fips_kat_kbkdf();
    return ok;
}

void fips_power_on_selftest(void) {
    // An error queued before the test must not be printed as its cause.
    ERR_clear_error();
    if (tee_rt_setlocale(0, "C") == nullptr) post_failed(FIPS_POST_LOCALE_FAILED);
    CRYPTO_library_init();
    if (!ctr_drbg_default_setup()) {
        fips_log(FIPS_LOG_ERROR, "Entropy Initialization Failed : %s", FIPS_MODULE_VERSION);
        FIPS_PUT_ERROR(FIPS_R_ENTROPY_FAILS);
        post_failed(FIPS_POST_DRBG_FAILED);
    }
    if (!fips_integrity_test()) {
        fips_log(FIPS_LOG_ERROR, "Software Integrity Test Failed.");
        post_failed(FIPS_POST_INTEGRITY_FAILED);
    }
    if (!fips_run_kats()) {
        fips_log(FIPS_LOG_ERROR, "Algorithm Self-test Failed.");
        post_failed(FIPS_POST_KAT_FAILED);
    }
    fips_approved_flag = 1;
    fips_log(FIPS_LOG_INFO, "%s is in FIPS approved mode", FIPS_MODULE_VERSION);
}

int fips_approved_mode(void) { return fips_approved_flag; }

const char *fips_module_version(void) { return FIPS_MODULE_VERSION; }

void fips_post_entry(void) {
#ifdef KM_TEST_SEAMS
    // Builds with the tests: the faults the platform names, before the test.
    fips_test_load_platform_faults();
#endif
    fips_power_on_selftest();
}

}  // extern "C"
