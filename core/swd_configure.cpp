// Configure command (15), the boot state it records, the root of trust it
// builds and the patch-level rule of key blobs.
#include "core/swd_configure.h"

#include <string.h>

#include <openssl/mem.h>

#include "platform/include/holm_ext.h"
#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/swd_handlers.h"
#include "core/tz_adapter.h"
#include "core/zul.h"

// clang-format off
ASN1_SEQUENCE(KM_ROOT_OF_TRUST) = {
    ASN1_SIMPLE(KM_ROOT_OF_TRUST, verified_boot_key, ASN1_OCTET_STRING),
    ASN1_SIMPLE(KM_ROOT_OF_TRUST, device_locked, ASN1_BOOLEAN),
    ASN1_SIMPLE(KM_ROOT_OF_TRUST, verified_boot_state, ASN1_ENUMERATED),
} ASN1_SEQUENCE_END(KM_ROOT_OF_TRUST)
// clang-format on

IMPLEMENT_ASN1_FUNCTIONS(KM_ROOT_OF_TRUST)

namespace {

// Process-wide copy of what the platform reports, already decoded: the version and patch level are
// kept as decimal numbers, not in the packed form of the platform's record. The getters below read
// from it and tz_init_bootloader_info fills it. Four words and two 32-byte arrays make 80 bytes,
// which the assertion below ties to the platform's record size.
struct BootState {
    uint32_t verified_boot_state;
    uint32_t device_locked;
    uint32_t os_version;
    uint32_t os_patchlevel;
    uint8_t verified_boot_key[32];
    uint8_t reserved[32];
};
static_assert(sizeof(BootState) == HOLM_ROT_RECORD_SIZE, "boot state has the platform record's size");

struct IntegrityState {
    uint32_t warranty_bit;
    uint32_t trust_boot_status;
    uint8_t reserved[32];
};
static_assert(sizeof(IntegrityState) == 40, "integrity record");

// Rewritten in place by each configure that carries bin0, so a pointer handed out by
// tz_get_verified_boot_key sees the new bytes afterwards.
BootState g_boot;
IntegrityState g_integrity;
// Set only after the root of trust has been built and not cleared again here, so a configure that
// fails at that step leaves it 0 and the next one tries again.
uint32_t g_configured = 0;
// Owned here; null until a build succeeds, and callers get copies through swd_get_root_of_trust.
KM_ROOT_OF_TRUST *g_rot = nullptr;
// The record's DER, written when the record is built; 0 bytes when it does
// not encode within KM_ROT_MAX_DER_LEN.
uint8_t g_rot_der[KM_ROT_MAX_DER_LEN];
int g_rot_der_len = 0;

}  // namespace

extern "C" {

int swd_is_configured(void) { return static_cast<int>(g_configured); }

int tz_get_verified_boot_state(uint32_t *state) {
    *state = g_boot.verified_boot_state;
    return 0;
}

// Any non-zero lock word of the platform becomes 1, so callers can compare with 1 whatever value
// was reported.
int tz_get_device_locked(uint8_t *locked) {
    *locked = g_boot.device_locked != 0 ? 1 : 0;
    return 0;
}

int tz_get_verified_boot_key(km_blob *key) {
    key->data = g_boot.verified_boot_key;
    key->len = sizeof g_boot.verified_boot_key;
    return 0;
}

int tz_get_os_version(uint32_t *v) {
    *v = g_boot.os_version;
    return 0;
}

int tz_get_os_patchlevel(uint32_t *v) {
    *v = g_boot.os_patchlevel;
    return 0;
}

int tz_get_warranty_bit(uint32_t *v) {
    *v = g_integrity.warranty_bit;
    return 0;
}

int tz_get_trust_boot_status(uint32_t *v) {
    *v = g_integrity.trust_boot_status;
    return 0;
}

int swd_get_os_version(uint32_t *v) { return tz_get_os_version(v); }
int swd_get_os_patchlevel(uint32_t *v) { return tz_get_os_patchlevel(v); }
int swd_get_verified_boot_key(km_blob *key) { return tz_get_verified_boot_key(key); }
int swd_get_device_locked(uint8_t *locked) { return tz_get_device_locked(locked); }
int swd_get_verified_boot_state(uint32_t *state) { return tz_get_verified_boot_state(state); }

int tz_init_bootloader_info(const uint8_t fallback[80], int has_bin0) {
    if (!has_bin0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    memset(&g_boot, 0, sizeof g_boot);
    memset(&g_integrity, 0, sizeof g_integrity);
    KM_LOG_WRN("%sDevice Integrity Status API unused");

    uint8_t rec[HOLM_ROT_RECORD_SIZE];
    memset(rec, 0, sizeof rec);
    TEE_Result tee = HOLM_GetRoT(rec, sizeof rec);
    bool ok = tee == 0;
    if (ok) {
        // The record holds little-endian words: state at 0, lock flag at 4, packed version at 8,
        // packed patch level at 12, then the boot key at 16 to 47.
        uint32_t w2 = km_get_le32(rec + 8), w3 = km_get_le32(rec + 12);
        g_boot.verified_boot_state = km_get_le32(rec);
        g_boot.device_locked = km_get_le32(rec + 4);
        // Three 7-bit fields, with higher bits ignored. For example, 0x30080 holds 12, 1 and 0 and
        // gives 12 * 10000 + 1 * 100 + 0 = 120100.
        g_boot.os_version = ((w2 >> 14) & 0x7F) * 10000 + ((w2 >> 7) & 0x7F) * 100 + (w2 & 0x7F);
        // The low 4 bits are the month and the next 7 the years since 2000. For example, 0x175
        // holds month 5 and year 23 and gives (23 + 2000) * 100 + 5 = 202305.
        g_boot.os_patchlevel = (((w3 >> 4) & 0x7F) + 2000) * 100 + (w3 & 0xF);
        if (zul_copy(g_boot.verified_boot_key, sizeof g_boot.verified_boot_key, rec + 16, 32) != 0) {
            KM_LOG_ERR("%szul_copy() failed");
            KM_LOG_ERR("%sconvert_ROT failed");
            ok = false;
        }
    }
    // A failed key copy arrives here with the four words above already stored, so every one of
    // them and the key are overwritten; nothing half-read from the platform survives.
    if (!ok) {
        KM_LOG_ERR("%sCan't get root of trust info. HOLM_GetRoT or convert_ROT failed. ret_tee:0x%x, ret:%d", tee,
                   KM_ERROR_UNKNOWN_ERROR);
        KM_LOG_WRN("%sroot of trust API is set as Secureboot Disable");
        g_boot.verified_boot_state = KM_VERIFIED_BOOT_UNVERIFIED;
        g_boot.device_locked = 0;
        // The fallback words are already decimal, such as 120100 and 202305, and must not go
        // through the unpacking above.
        g_boot.os_version = km_get_le32(fallback + 8);
        g_boot.os_patchlevel = km_get_le32(fallback + 12);
        memset(g_boot.verified_boot_key, 0, sizeof g_boot.verified_boot_key);
        if (tee != 0) KM_LOG_ERR("%sCan't get root of trust info. ret:0x%x", tee);
    }
    zul_wipe(rec, sizeof rec);

    KM_LOG_WRN("%sverified_boot_state : %u", g_boot.verified_boot_state);
    KM_LOG_WRN("%sdevice_locked       : %u", g_boot.device_locked);
    KM_LOG_WRN("%sos_version          : %u", g_boot.os_version);
    KM_LOG_WRN("%sos_patchlevel       : %u", g_boot.os_patchlevel);
    dump_hex();
    KM_LOG_WRN("%swarranty bit        : %u", g_integrity.warranty_bit);
    KM_LOG_WRN("%strust boot status   : %u", g_integrity.trust_boot_status);
    return 0;
}

int swd_generate_root_of_trust_in_asn1(void) {
    km_blob key = {nullptr, 0};
    uint8_t locked = 0;
    uint32_t state = 0;
    swd_get_verified_boot_key(&key);
    swd_get_device_locked(&locked);
    swd_get_verified_boot_state(&state);

    // The old record and its length go first, so a failure below leaves no root of trust and
    // swd_add_rot refuses instead of using a stale one. Freeing null on the first build does
    // nothing.
    KM_ROOT_OF_TRUST_free(g_rot);
    g_rot = nullptr;
    g_rot_der_len = 0;
    KM_ROOT_OF_TRUST *rot = KM_ROOT_OF_TRUST_new();
    // The set calls copy the bytes into the record, which therefore stays as built when a later
    // configure rewrites g_boot.
    if (rot == nullptr || !ASN1_OCTET_STRING_set(rot->verified_boot_key, key.data, static_cast<int>(key.len)) ||
        !ASN1_ENUMERATED_set(rot->verified_boot_state, static_cast<long>(state))) {
        KM_LOG_ERR("%sfailed");
        KM_ROOT_OF_TRUST_free(rot);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // DER encodes TRUE as 0xFF, so the getter's 1 is widened here.
    rot->device_locked = locked ? 0xFF : 0;
    g_rot = rot;
    // The first call only measures, so the length is checked before anything is written to
    // g_rot_der. The second call advances the pointer it is given, hence the separate p. A 32-byte
    // key takes 34 bytes, the boolean 3, a state below 128 another 3 and the sequence header 2, 42
    // in all.
    int n = i2d_KM_ROOT_OF_TRUST(g_rot, nullptr);
    uint8_t *p = g_rot_der;
    g_rot_der_len = n > 0 && n <= KM_ROT_MAX_DER_LEN && i2d_KM_ROOT_OF_TRUST(g_rot, &p) == n ? n : 0;
    return 0;
}

int swd_add_rot(STACK_OF(KM_PARAM) *set) {
    if (g_rot == nullptr) {
        KM_LOG_ERR("%serror: KM_ROOT_OF_TRUST is empty");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The record's DER was written when the record was built.
    if (g_rot_der_len == 0) {
        KM_LOG_ERR("%si2d_KM_ROOT_OF_TRUST() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The caller's own copy goes; the TA's must really be added.
    km_blob value = {g_rot_der, static_cast<uint32_t>(g_rot_der_len)};
    // Deleting must come before adding, or a caller's value could remain beside the TA's. Having
    // nothing to delete is no error. When the add fails, the set has already lost its own copies.
    if (km_del_tag(set, KM_TAG_ROOT_OF_TRUST) < 0 ||
        km_add_tag(set, KM_TAG_ROOT_OF_TRUST, &value, KM_PARAM_FLAG_HIDDEN) != 1) {
        KM_LOG_ERR("%sFailed to get internal root of trust");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
}

KM_ROOT_OF_TRUST *swd_get_root_of_trust(void) {
    if (g_rot == nullptr) return nullptr;
    KM_ROOT_OF_TRUST *copy = KM_ROOT_OF_TRUST_new();
    if (copy == nullptr) return nullptr;
    // The library answers -1 for a value it cannot read; the check below then refuses the copy
    // instead of storing a wrong state.
    long state = ASN1_ENUMERATED_get(g_rot->verified_boot_state);
    if (!ASN1_OCTET_STRING_set(copy->verified_boot_key, g_rot->verified_boot_key->data,
                               g_rot->verified_boot_key->length) ||
        state < 0 || !ASN1_ENUMERATED_set(copy->verified_boot_state, state)) {
        KM_ROOT_OF_TRUST_free(copy);
        return nullptr;
    }
    copy->device_locked = g_rot->device_locked;
    return copy;
}

int km_check_key_os_version_patchlevel(const STACK_OF(KM_PARAM) *key_par, const STACK_OF(KM_PARAM) *req_par) {
    uint32_t sys_version = 0, sys_patch = 0, key_version = 0, key_patch = 0;
    swd_get_os_version(&sys_version);
    swd_get_os_patchlevel(&sys_patch);
    // Only the tag's presence matters here: key_version is not used after this.
    if (km_get_tag(key_par, KM_TAG_OS_VERSION, 0, &key_version) != 1) {
        KM_LOG_ERR("%sCant get OS_VERSION from params");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    if (km_get_tag(key_par, KM_TAG_OS_PATCHLEVEL, 0, &key_patch) != 1) {
        KM_LOG_ERR("%sCant get OS_PATCHLEVEL from params");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    if (key_patch == sys_patch) return 0;
    // YYYYMM numbers order by date, so a plain comparison works. With the system at 202305, a key
    // of 202306 is refused here even when the upgrade mark is set, because the mark is read only
    // for older keys.
    if (key_patch > sys_patch) return KM_ERROR_INVALID_KEY_BLOB;
    uint32_t upgrade = 0;
    int n = km_get_tag(req_par, KM_TAG_EKEY_BLOB_DO_UPGRADE, 0, &upgrade);
    if (n < 0) {
        KM_LOG_ERR("%sNo valid flag_do_upgrade tag!");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // With the system at 202305, a key of 202304 stops here unless the mark is present and
    // non-zero. A mark of 0 counts as absent.
    if (n == 0 || upgrade == 0) return KM_ERROR_KEY_REQUIRES_UPGRADE;
    return 0;
}

int swd_configure(KM_INDATA *in, KM_OUTDATA *) {
    uint32_t os_version = 0, os_patchlevel = 0, fb_version = 0, fb_patchlevel = 0;
    // All four tags are read before the boot state is touched, so a request lacking one leaves the
    // values of an earlier configure in place.
    if (km_get_tag(in->par, KM_TAG_OS_VERSION, 0, &os_version) != 1) {
        KM_LOG_ERR("%sCant get OS_VERSION from request params");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (km_get_tag(in->par, KM_TAG_OS_PATCHLEVEL, 0, &os_patchlevel) != 1) {
        KM_LOG_ERR("%sCant get OS_PATCHLEVEL from request params");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    uint8_t fallback[HOLM_ROT_RECORD_SIZE];
    memset(fallback, 0, sizeof fallback);
    if (km_get_tag(in->par, KM_TAG_FALLBACK_OS_VERSION, 0, &fb_version) != 1) {
        KM_LOG_ERR("%sCant get OS_VERSION from request params");
        KM_LOG_ERR("%sCan't init bootloader data");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (km_get_tag(in->par, KM_TAG_FALLBACK_OS_PATCHLEVEL, 0, &fb_patchlevel) != 1) {
        KM_LOG_ERR("%sCant get OS_PATCHLEVEL from request params");
        KM_LOG_ERR("%sCan't init bootloader data");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    // The fallback values take the places the version and patch level have in the platform's
    // record; the other bytes stay zero.
    km_put_le32(fallback + 8, fb_version);
    km_put_le32(fallback + 12, fb_patchlevel);

    int r = tz_init_bootloader_info(fallback, in->bin0 != nullptr);
    if (r != 0) {
        KM_LOG_ERR("%sinit bootloader info: %d", r);
        KM_LOG_ERR("%sCan't init bootloader data");
        return r;
    }
    uint32_t boot_version = 0, boot_patch = 0;
    swd_get_os_version(&boot_version);
    swd_get_os_patchlevel(&boot_patch);
    // When the platform could not report, the boot values are the request's own fallback tags, so
    // this compares the request's two pairs with each other.
    if (boot_version != os_version || boot_patch != os_patchlevel) {
        KM_LOG_ERR("%sinvalid os_version or os_patchlevel");
        KM_LOG_WRN("%sKeep going for Treble booting inspite of the version mismatch");
    }
    // A repeated configure refreshes the boot state and keeps the first root
    // of trust.
    if (g_configured) return 0;
    if (swd_generate_root_of_trust_in_asn1() != 0) {
        KM_LOG_ERR("%sCan't generate root of trust sequence");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    g_configured = 1;
    return 0;
}

}  // extern "C"
