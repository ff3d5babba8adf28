// The TA's only road to the TEE OS beyond memory and the entry points.
#include "core/tz_adapter.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "platform/include/gatekeeper_driver.h"
#include "platform/include/holm_ext.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/km_upcalls.h"
#include "core/swd_configure.h"
#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_runtime.h"
#include "core/zul.h"

extern "C" const uint8_t swd_peer_ta_uuid[SWD_PEER_TA_UUID_LEN] = {0, 0, 0,   0,   0,   0,   0,   0,
                                                                   0, 0, 'M', 'O', 'R', 'V', 'E', 'X'};

namespace {

// Constants of the build: keys derived earlier can be derived again only
// with the same values.
const char kKdfLabel[] = "vornkeep keymaster derive key";
// The KDF receives the label without its terminating NUL, 29 bytes.
static_assert(sizeof kKdfLabel - 1 == 29, "KDF label is 29 bytes");
const char kDefaultSalt[] = "vornkeep keymaster default salt 0";
// Unlike the label, this salt is used together with its NUL, so all 34 bytes enter the derivation.
static_assert(sizeof kDefaultSalt == 34, "default salt is 33 characters and a NUL");
// Replaces whatever salt the caller passes with TZ_KEY_TYPE_FIXED_SALT.
const uint8_t kFixedSalt[32] = {
    0x5e, 0x21, 0x9c, 0x0b, 0x7a, 0xd4, 0x36, 0xe8, 0x11, 0x4f, 0xa2, 0x93, 0x6c, 0x07, 0xbd, 0x58,
    0xc1, 0x2a, 0x8e, 0x74, 0x3f, 0xe0, 0x95, 0x1d, 0x66, 0xb9, 0x02, 0x4c, 0xd7, 0x88, 0x3b, 0xf5,
};
// Serves twice: as the length of the default salt and as the cap on a caller's salt under
// TZ_KEY_TYPE_DEFAULT_SALT.
constexpr uint32_t kDefaultSaltLen = sizeof kDefaultSalt;
constexpr uint32_t kMinSaltLen = 4;
// Room allowed for what wrapping adds to the input. tz_wrap_object lowers the length to the real
// one afterwards.
constexpr uint32_t kWrapOverhead = 512;

// Opens the gatekeeper driver for each request and closes it again. The output key is written only
// on success, so on error the caller's buffer keeps its old content.
int _tz_get_auth_token_key(uint8_t key[TZ_KEY_LEN]) {
    int fd = tee_rt_open(GATEKEEPER_DRIVER_PATH, 3);
    if (fd < 0) {
        KM_LOG_ERR("%sFailed to connect to gatekeeper, errno = %d", errno);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    hmac_key_ioctl_buf buf;
    memset(&buf, 0, sizeof buf);
    int rc = 0;
    if (tee_rt_ioctl(fd, CMD_IOCTL_GET_HMAC_KEY, &buf) < 0) {
        KM_LOG_ERR("%sGatekeeper ioctl failed, errno = %d", errno);
        rc = KM_ERROR_UNKNOWN_ERROR;
    } else if (buf.status >= 2) {
        KM_LOG_ERR("%sCMD_IOCTL_GET_HMAC_KEY failed, errno = %d\n", static_cast<int>(buf.status));
        rc = KM_ERROR_UNKNOWN_ERROR;
    } else {
        memcpy(key, buf.key, TZ_KEY_LEN);
    }
    // The buffer may hold the key, so it is wiped on the failure paths as well.
    zul_wipe(&buf, sizeof buf);
    tee_rt_close(fd);
    return rc;
}

// Does not check the length: callers must first make sure that extra fits attr->extra, as both
// wrap functions do. Zeroing first pads a short value with zeros, so wrapping and unwrapping build
// the same attribute from the same bytes.
void make_attr(HOLM_SecureObjectAttr *attr, const km_blob *extra) {
    memset(attr, 0, sizeof *attr);
    if (extra == nullptr || extra->len == 0) {
        attr->flags = HOLM_SO_FLAG_NO_EXTRA;
    } else {
        memcpy(attr->extra, extra->data, extra->len);
        attr->flags = HOLM_SO_FLAG_EXTRA;
    }
}

// A platform wrap or unwrap: the output buffer has *out_len bytes on entry,
// the written length on return.
using SecureObjectCall = TEE_Result (*)(const void *in, size_t in_len, void *out, size_t *out_len,
                                        const HOLM_SecureObjectAttr *attr);

// Runs `call` on `in` into a new zero-filled TEE_Malloc buffer of len bytes
// (1 when len is 0). 0 with *out holding the buffer (the caller frees it)
// and the written length. Else *out is empty and the result is
// KM_ERROR_MEMORY_ALLOCATION_FAILED, or KM_ERROR_SECURE_OBJECT_FAILED with
// the platform's result in *platform for the caller's log line.
int run_secure_object(SecureObjectCall call, const km_blob *in, uint32_t len, const HOLM_SecureObjectAttr *attr,
                      km_blob *out, TEE_Result *platform) {
    out->data = nullptr;
    out->len = 0;
    // An unwrapped object is secret: wiped before it is freed on a failure.
    km::WipedBuffer buf(len > 0 ? len : 1);
    if (!buf) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    size_t written = len;
    *platform = call(in->data, in->len, buf.data(), &written, attr);
    if (*platform != 0) return KM_ERROR_SECURE_OBJECT_FAILED;
    out->data = buf.release();
    out->len = static_cast<uint32_t>(written);
    return 0;
}

}  // namespace

extern "C" {

// Derives into a transient object and then reads the secret out of it. Returns the TEE result as
// an int, so a failure is any nonzero value and not a KM_ERROR code.
int tz_rek_kdf(uint8_t key[TZ_KEY_LEN], const uint8_t *salt, uint32_t salt_len) {
    TEE_ObjectHandle obj = nullptr;
    // The size is in bits: 256 matches the 32 bytes of TZ_KEY_LEN.
    TEE_Result r = TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &obj);
    if (r != TEE_SUCCESS) {
        KM_LOG_ERR("%sCannot allocate transient object: %d", static_cast<int>(r));
    } else if (HOLM_DeriveKeyKDF(kKdfLabel, sizeof kKdfLabel - 1, salt, salt_len, TZ_KEY_LEN, obj) != 0) {
        r = TEE_ERROR_GENERIC;
        KM_LOG_ERR("%sCannot derive key: %d", static_cast<int>(r));
    } else {
        size_t size = TZ_KEY_LEN;
        r = TEE_GetObjectBufferAttribute(obj, TEE_ATTR_SECRET_VALUE, key, &size);
        if (r != TEE_SUCCESS) KM_LOG_ERR("%sCannot get derived key from transient object: %d", static_cast<int>(r));
    }
    // Runs on the error paths too; obj is still null if the allocation failed.
    if (obj != nullptr) TEE_CloseObject(obj);
    return static_cast<int>(r);
}

// Chooses the salt by type and derives the key. The gatekeeper type takes another road altogether,
// through the driver, and ignores the salt.
int tz_get_key_ex(uint8_t key[TZ_KEY_LEN], uint32_t type, const uint8_t *salt, uint32_t salt_len) {
    // Relies on TZ_KEY_TYPE_CALLER_SALT being the highest type; a type added above it would be
    // refused here.
    if (type > TZ_KEY_TYPE_CALLER_SALT) {
        KM_LOG_ERR("%sWrong key type");
        return TZ_ERROR_WRONG_KEY_TYPE;
    }
    if (type == TZ_KEY_TYPE_GATEKEEPER) return _tz_get_auth_token_key(key);
    const uint8_t *s = salt;
    uint32_t n = salt_len;
    if (type == TZ_KEY_TYPE_FIXED_SALT) {
        s = kFixedSalt;
        n = sizeof kFixedSalt;
    } else if (type == TZ_KEY_TYPE_DEFAULT_SALT && salt == nullptr) {
        s = reinterpret_cast<const uint8_t *>(kDefaultSalt);
        n = kDefaultSaltLen;
    } else if (salt == nullptr || salt_len < kMinSaltLen) {
        KM_LOG_ERR("%ssalt is too short than expected");
        return KM_ERROR_UNKNOWN_ERROR;
    } else if (type == TZ_KEY_TYPE_DEFAULT_SALT && salt_len > kDefaultSaltLen) {
        // Longer salts are cut for the default type, so a 40-byte salt yields the same key as its
        // first 34 bytes. The caller-salt type uses the full length.
        n = kDefaultSaltLen;
    }
    int r = tz_rek_kdf(key, s, n);
    if (r != 0) {
        zul_wipe(key, TZ_KEY_LEN);
        KM_LOG_ERR("%stz_rek_kdf() failed: %d", r);
    }
    return r;
}

int tz_wrap_object(const km_blob *in, km_blob *out, const km_blob *extra) {
    HOLM_SecureObjectAttr attr;
    if ((extra != nullptr && extra->len > sizeof attr.extra) || in->len > UINT32_MAX - kWrapOverhead)
        return KM_ERROR_INVALID_INPUT_LENGTH;
    make_attr(&attr, extra);
    TEE_Result r = 0;
    int rc = run_secure_object(HOLM_WrapSecureObject, in, in->len + kWrapOverhead, &attr, out, &r);
    if (rc == KM_ERROR_SECURE_OBJECT_FAILED)
        KM_LOG_ERR("%sHOLM_WrapSecureObject failed, error %d", static_cast<int>(r));
    return rc;
}

int tz_unwrap_object(const km_blob *in, km_blob *out, const km_blob *expected) {
    HOLM_SecureObjectAttr attr;
    if (expected != nullptr && expected->len > sizeof attr.extra) return KM_ERROR_INVALID_INPUT_LENGTH;
    if (expected != nullptr) make_attr(&attr, expected);
    TEE_Result r = 0;
    int rc = run_secure_object(HOLM_UnwrapSecureObject, in, in->len, expected != nullptr ? &attr : nullptr, out, &r);
    if (rc == KM_ERROR_SECURE_OBJECT_FAILED) KM_LOG_ERR("%sHOLM_UnwrapSecureObject FAILED [0x%x]", r);
    return rc;
}

int tz_same_wrap_attr(const km_blob *a, const km_blob *b) {
    HOLM_SecureObjectAttr x, y;
    if ((a != nullptr && a->len > sizeof x.extra) || (b != nullptr && b->len > sizeof y.extra)) return 0;
    make_attr(&x, a);
    make_attr(&y, b);
    return memcmp(&x, &y, sizeof x) == 0 ? 1 : 0;
}

// Reports zero lengths through the pointers it is given, so a caller that reads them finds no
// output to use.
int tz_wrap_unwrap(int, const uint8_t *, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *,
                   uint32_t *tag_len, uint8_t *, uint32_t *out_len, const uint8_t *, uint32_t *in_len) {
    KM_LOG_ERR("%serror: tz_wrap_unwrap() is not implemented yet");
    if (tag_len != nullptr) *tag_len = 0;
    if (out_len != nullptr) *out_len = 0;
    if (in_len != nullptr) *in_len = 0;
    return KM_ERROR_UNIMPLEMENTED;
}

// Fails closed: a flag that cannot be read is treated like one that is set.
int tz_check_oem(void) {
    uint32_t flag = 5, value = 0;
    TEE_Result r = HOLM_GetIrsFlagValue(&flag, &value, 5);
    if (r != 0 || value != 0) {
        KM_LOG_ERR("%sDevice is compromized: status=%d, value=%d", static_cast<int>(r), static_cast<int>(value));
        return KM_ERROR_SECURE_HW_ACCESS_DENIED;
    }
    return 0;
}

uint64_t tz_get_time_ms(void) {
    TEE_Time t;
    TEE_GetSystemTime(&t);
    // The cast comes before the multiplication because a 32-bit product would wrap after 4294967
    // seconds, about 49 days.
    return static_cast<uint64_t>(t.seconds) * 1000u + t.millis;
}

int token_verify_common(const uint8_t *token, uint32_t len) {
    if (token == nullptr || len < TZ_AUTH_TOKEN_LEN) return -1;
    uint8_t key[TZ_KEY_LEN];
    if (tz_get_key_ex(key, TZ_KEY_TYPE_GATEKEEPER, nullptr, 0) != 0) {
        zul_wipe(key, sizeof key);
        KM_LOG_ERR("%sCannot get HMAC key Error");
        return -1;
    }
    uint8_t mac[32];
    uint32_t mac_len = sizeof mac;
    const km_auth_token *t = reinterpret_cast<const km_auth_token *>(token);
    int r = hal_hmac_proceed(KM_DIGEST_SHA_2_256, key, sizeof key, token, offsetof(km_auth_token, mac), mac, &mac_len);
    zul_wipe(key, sizeof key);
    if (r != 0 || mac_len != sizeof mac) {
        KM_LOG_ERR("%sSW hmac Error");
        return -1;
    }
    static_assert(sizeof t->mac == sizeof mac, "auth token MAC");
    int eq = zul_memcmp(t->mac, mac, sizeof mac);
    zul_wipe(mac, sizeof mac);
    return eq == 0 ? 0 : -1;
}

int tz_verify_auth_token(const uint8_t *token, uint32_t len) { return token_verify_common(token, len); }

void dump_hex(void) {
    km_blob key = {nullptr, 0};
    tz_get_verified_boot_key(&key);
    KM_LOG_WRN("%s%s[%d] : ", "verified_boot_key", 32);
    for (int line = 0; line < 2; line++) {
        // Each byte takes two hex digits and a space, so 16 bytes need 48 characters plus the NUL.
        // The byte 0x3f becomes "3f ".
        char text[16 * 3 + 1];
        for (int k = 0; k < 16; k++) {
            uint8_t b = key.data != nullptr ? key.data[line * 16 + k] : 0;
            static const char *digits = "0123456789abcdef";
            text[3 * k] = digits[b >> 4];
            text[3 * k + 1] = digits[b & 15];
            text[3 * k + 2] = ' ';
        }
        text[sizeof text - 1] = '\0';
        KM_LOG_WRN("%s%s", text);
    }
}

}  // extern "C"
