// Test seams of the crypto module (builds with the tests only).
#include "fips/fips_test_seams.h"

#ifdef KM_TEST_SEAMS

#include <string.h>

#include <string>

#include <openssl/crypto.h>

#include "fips/drbg/fips_drbg.h"
#include "fips/fips_kat_vectors.h"
#include "platform/include/tee_runtime.h"
#include "platform/include/tee_test.h"

namespace {

// One named fault, in one of two kinds. With `flip` set, turning it on corrupts a stored vector in
// place; with `flip` null, only `on` changes and the code that asks fips_test_fault has to act on
// it.
struct Fault {
    const char *name;
    uint8_t *flip;  // the byte that is flipped, or null for a behaviour fault
    bool on;
};

// The pointers lead into the live vector tables, so those arrays must be writable, and a changed
// vector size needs its index here changed too.
Fault g_faults[] = {
    {"aes", &fips_aes_ecb_ct[15], false},
    {"aes_gcm", &fips_aes_gcm_tag[15], false},
    {"sha1", &fips_sha1_digests[2][19], false},
    {"hmac", &hmac_kat_table[2].expected[31], false},
    {"cmac", &cmac_kat_table[0].mac[3], false},
    {"rsa", &fips_rsa_pkcs1_sig[255], false},
    {"dsa", &fips_dsa_priv[27], false},
    {"ecdsa", &fips_ecdsa_priv[27], false},
    {"tdes", &tdes_kat_table[0].ct[15], false},
    {"ecdh", &fips_ecdh_secret[27], false},
    {"kbkdf", &kbkdf_kat_table[0].expected[39], false},
    {"pairwise_ec", nullptr, false},
    {"pairwise_dsa", nullptr, false},
    {"drbg_row", nullptr, false},
    {"drbg_no_zeroise", nullptr, false},
    {"drbg_no_reseed_check", nullptr, false},
    {"integrity", nullptr, false},
    {"drbg_trace", nullptr, false},
};

// `name` is a slice of a longer list and has no terminator of its own, so the length is compared
// first; that also keeps "aes" from matching "aes_gcm".
Fault *find(const char *name, size_t len) {
    for (Fault &f : g_faults)
        if (strlen(f.name) == len && strncmp(f.name, name, len) == 0) return &f;
    return nullptr;
}

void set(Fault &f, bool on) {
    // The XOR undoes itself, so a fault named twice would restore the vector while still marked
    // on; this return prevents that.
    if (f.on == on) return;
    f.on = on;
    if (f.flip != nullptr) *f.flip ^= 0x01;
}

}  // namespace

extern "C" {

int fips_test_set_faults(const char *names) {
    int ok = 1;
    for (const char *p = names; p != nullptr && *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        while (len > 0 && p[0] == ' ') p++, len--;
        while (len > 0 && p[len - 1] == ' ') len--;
        if (len > 0) {
            Fault *f = find(p, len);
            if (f != nullptr)
                set(*f, true);
            else
                ok = 0;
        }
        // A trailing comma leaves `p` on the terminator and the last word leaves it null; both end
        // the loop.
        p = end != nullptr ? end + 1 : nullptr;
    }
    return ok;
}

void fips_test_load_platform_faults(void) {
    const char *names = tee_test_fips_faults();
    if (names != nullptr && !fips_test_set_faults(names)) tee_rt_printf("unknown fips_fault in \"%s\"\n", names);
}

void fips_test_clear_faults(void) {
    for (Fault &f : g_faults) set(f, false);
}

int fips_test_fault(const char *name) {
    Fault *f = find(name, strlen(name));
    return f != nullptr && f->on;
}

void fips_test_library_init(void) {
    static bool done = false;
    if (done) return;
    done = true;
    CRYPTO_library_init();
    ctr_drbg_default_setup();
}

}  // extern "C"

#endif  // KM_TEST_SEAMS
