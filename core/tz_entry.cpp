// The TA's front door: identity, entry points, the client check, the
// shared-memory frames, the command table and the road of one request.
#include "core/tz_entry.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/mem.h>

#include "generated/km_client_uuid.h"
#include "core/km_bytes.h"
#include "core/km_errors.h"
#include "keys/km_key_objects.h"
#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/swd_configure.h"
#include "core/swd_handlers.h"
#include "core/swd_verify.h"
#include "platform/include/tee_ta_api.h"
#include "core/zul.h"

namespace {

constexpr uint32_t kSharedMemMaxLen = 102400;
constexpr uint32_t kSharedMemSize = kSharedMemMaxLen + 8;
constexpr uint32_t kParamTypes = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                                                 TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE);
static_assert(kParamTypes == 0x65, "parameter types of a command");

constexpr int kCmdSlots = 25;
swd_cb_t swd_cb_table[kCmdSlots];
const char *swd_cb_names[kCmdSlots];
bool g_first_command = true;

const TEE_UUID kAllowedClient = KM_ALLOWED_CLIENT_UUID_INIT;

struct Registration {
    uint32_t id;
    swd_cb_t cb;
    const char *name;
};

const Registration kHandlers[] = {
    {1, swd_add_rng_entropy, "swd_add_rng_entropy"},
    {2, swd_generate_key, "swd_generate_key"},
    {3, swd_get_key_characteristics, "swd_get_key_characteristics"},
    {4, swd_import_key, "swd_import_key"},
    {5, swd_export_key, "swd_export_key"},
    {8, swd_begin, "swd_begin"},
    {9, swd_update, "swd_update"},
    {10, swd_finish, "swd_finish"},
    {11, swd_abort, "swd_abort"},
    {13, swd_encrypt_key, "swd_encrypt_key"},
    {14, swd_attest_key, "swd_attest_key"},
    {15, swd_configure, "swd_configure"},
    {16, swd_upgrade_key, "swd_upgrade_key"},
    {17, swd_generate_uak, "swd_generate_uak"},
    {18, swd_install_gak, "swd_install_gak"},
    {23, swd_generate_csr, "swd_generate_csr"},
};



bool needs_configure(uint32_t cmd) { return (cmd >= 1 && cmd <= 14) || cmd == 16; }

}  // namespace

// ---- TA identity ----

extern "C" {

const TEE_UUID km_ta_uuid = {0, 0, 0, {0, 0, 'T', 'R', 'V', 'O', 'L', 'A'}};

}  // extern "C"

namespace {

struct TaPropertyRecord {
    TEE_UUID uuid;
    uint32_t words1[3];
    char version[20];
    char desc[20];
    uint32_t words2[4];
    char owner[28];
};
static_assert(sizeof(TaPropertyRecord) == 112, "TA property record");

}  // namespace

extern "C" __attribute__((used)) const TaPropertyRecord km_ta_property_record = {
    {0, 0, 0, {0, 0, 'T', 'R', 'V', 'O', 'L', 'A'}},
    {0, 0xFFFFFFFFu, 0x20000u},
    "TA version: 2.134",
    "TA desc: vornkeep",
    {1, 0, 7, 15},
    "quorlin_ta",
};

// ---- frames ----

extern "C" {

int shared_mem_get_buf_ptr(void *frame, uint8_t **data, uint32_t *len) {
    if (frame == nullptr) return -1;
    uint8_t *f = static_cast<uint8_t *>(frame);
    if (len != nullptr) {
        uint32_t l = km_get_le32(f), high = km_get_le32(f + 4);
        if (high != 0 || l > kSharedMemMaxLen) return -1;
        *len = l;
    }
    *data = f + 8;
    return 0;
}

int shared_mem_set_len(void *frame, uint32_t len) {
    if (frame == nullptr || len > kSharedMemMaxLen) return -1;
    uint8_t *f = static_cast<uint8_t *>(frame);
    km_put_le32(f, len);
    km_put_le32(f + 4, 0);
    return 0;
}

int shared_mem_set_data(void *frame, const uint8_t *data, uint32_t len) {
    if (shared_mem_set_len(frame, len) != 0) return -1;
    if (len != 0) memcpy(static_cast<uint8_t *>(frame) + 8, data, len);
    return 0;
}

uint32_t shared_mem_get_size(void) { return kSharedMemSize; }

// ---- command table ----

void swd_register_cb(swd_cb_t cb, uint32_t id, const char *name) {
    if (id < 1 || id >= kCmdSlots) {
        KM_LOG_ERR("%serror: invalid command 0x%08x", id);
        return;
    }
    if (cb == nullptr) {
        KM_LOG_ERR("%serror: swd_cb is NULL, cmd 0x%08x", id);
        return;
    }
    if (swd_cb_table[id] != nullptr) {
        KM_LOG_ERR("%serror: swd_cb_table[0x%08x] is already exists", id);
        return;
    }
    swd_cb_table[id] = cb;
    swd_cb_names[id] = name;
}

// ---- answers ----

int swd_set_outdata(KM_OUTDATA *out, void *frame, size_t frame_size, int result) {
    ASN1_INTEGER *err = km_set_ASN1_INTEGER(static_cast<uint32_t>(result));
    if (err == nullptr) {
        KM_LOG_ERR("%sKM_OUTDATA_new() failed");
        // An answer whose err cannot carry its result is not written: it
        // would show -49 beside the command's outputs (a decrypted key).
        // The frame keeps the provisional answer, which has none.
        if (result != KM_ERROR_SECURE_HW_COMMUNICATION_FAILED) return KM_ERROR_UNKNOWN_ERROR;
    } else {
        ASN1_INTEGER_free(out->err);
        out->err = err;
    }
    // Encoded once, into TA memory: the frame changes only when the whole
    // encoding succeeded and fits.
    uint8_t *der = nullptr;
    int n = i2d_KM_OUTDATA(out, &der);
    if (n < 1 || der == nullptr) {
        KM_LOG_ERR("%si2d_KM_OUTDATA() failed");
        OPENSSL_free(der);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t *data = nullptr;
    int rc = 0;
    if (static_cast<uint32_t>(n) > kSharedMemMaxLen || frame == nullptr || frame_size < 8 ||
        static_cast<size_t>(n) > frame_size - 8 || shared_mem_set_len(frame, static_cast<uint32_t>(n)) != 0 ||
        shared_mem_get_buf_ptr(frame, &data, nullptr) != 0) {
        KM_LOG_ERR("%sshared_mem fn failed");
        rc = KM_ERROR_UNKNOWN_ERROR;
    } else {
        memcpy(data, der, static_cast<size_t>(n));
    }
    OPENSSL_free(der);
    return rc;
}

// ---- one request ----

void tz_process_command(const void *in_frame, size_t in_size, void *out_frame, size_t out_size) {
    KM_INDATA *in = nullptr;
    KM_OUTDATA *out = nullptr;
    uint8_t *in_data = nullptr;
    uint32_t in_len = 0;
    uint32_t cmd = 0;
    int result = KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;

    // 1. The frame, bounded by its memref.
    if (in_frame == nullptr || in_size < 8 ||
        shared_mem_get_buf_ptr(const_cast<void *>(in_frame), &in_data, &in_len) != 0 || in_len > in_size - 8) {
        KM_LOG_ERR("%sshared_mem_get_buf_ptr() failed");
        KM_LOG_ERR("%sFailed to get indata");
        goto cleanup;
    }

    // 2. Decode from a private copy: the normal world may change shared
    // memory while the TA reads it. Trailing bytes make the request invalid.
    {
        uint8_t *copy = static_cast<uint8_t *>(TEE_Malloc(in_len > 0 ? in_len : 1, TEE_MALLOC_FILL_ZERO));
        if (copy != nullptr) {
            memcpy(copy, in_data, in_len);
            const uint8_t *p = copy;
            in = d2i_KM_INDATA(nullptr, &p, static_cast<long>(in_len));
            if (in != nullptr && p != copy + in_len) {
                KM_INDATA_free(in);
                in = nullptr;
            }
            // The request may carry key material (imported keys, keyboxes).
            zul_wipe(copy, static_cast<long>(in_len));
            TEE_Free(copy);
        }
        if (in == nullptr) {
            KM_LOG_ERR("%sd2i_KM_INDATA() failed");
            KM_LOG_ERR("%sFailed to get indata");
            goto cleanup;
        }
    }

    // 3. The answer.
    out = KM_OUTDATA_new();
    if (out == nullptr) {
        KM_LOG_ERR("%sKM_OUTDATA_new() failed");
        KM_LOG_ERR("%sFailed to form out");
        goto cleanup;
    }

    // 4. The provisional answer: every decodable request finds one.
    if (swd_set_outdata(out, out_frame, out_size, KM_ERROR_SECURE_HW_COMMUNICATION_FAILED) != 0) {
        KM_LOG_ERR("%sFailed to set outdata");
        KM_OUTDATA_free(out);
        out = nullptr;
        KM_LOG_ERR("%sFailed to form out");
        goto cleanup;
    }

    // 5. pid.
    {
        ASN1_INTEGER *pid = ASN1_INTEGER_dup(in->pid);
        if (pid == nullptr) {
            KM_LOG_ERR("%sASN1_INTEGER_dup() failed");
            result = KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
            goto answer;
        }
        ASN1_INTEGER_free(out->pid);
        out->pid = pid;
    }

    // 6. Verification.
    result = swd_verify_input(in);
    if (result != 0) {
        KM_LOG_ERR("%sswd_verify_input() failed");
        goto answer;
    }

    // 7. Command id.
    if (km_get_ASN1_INTEGER(in->cmd, &cmd) != 0) {
        KM_LOG_ERR("%skm_get_ASN1_INTEGER() failed");
        result = KM_ERROR_UNKNOWN_ERROR;
        goto answer;
    }

    // 8. Handlers are registered by the first verified command.
    if (g_first_command) {
        for (const auto &h : kHandlers) swd_register_cb(h.cb, h.id, h.name);
    }
    g_first_command = false;

    // 9. Configured gate.
    if (needs_configure(cmd) && swd_is_configured() == 0) {
        KM_LOG_ERR("%sKeymaster not configured (cmd = %u)", cmd);
        KM_LOG_ERR("%sFailed to init");
        result = KM_ERROR_KEYMASTER_NOT_CONFIGURED;
        goto answer;
    }

    // 10. Key-object list.
    result = km_key_objects_init();
    if (result != 0) {
        KM_LOG_ERR("%sFailed to init");
        goto answer;
    }

    // 11. Handler look-up.
    if (cmd < 1 || cmd >= kCmdSlots) {
        KM_LOG_ERR("%sinvalid cmd: 0x%08x", cmd);
        result = KM_ERROR_INVALID_ARGUMENT;
        goto answer;
    }
    if (swd_cb_table[cmd] == nullptr) {
        KM_LOG_ERR("%serror: swd_cb_table[0x%08x] is NULL", cmd);
        result = KM_ERROR_INVALID_ARGUMENT;
        goto answer;
    }

    // 12. The handler.
    {
        uint32_t pid = 0;
        if (km_get_ASN1_INTEGER(in->pid, &pid) != 0) KM_LOG_ERR("%scan't get pid");
        KM_LOG_DBG("%scmd = %u, pid = %u", cmd, pid);
        result = swd_cb_table[cmd](in, out);
        KM_LOG_WRN("%s%s() returns %d", swd_cb_names[cmd], result);
    }

answer:
    // 13. Final answer; when it cannot be written the provisional one stays.
    swd_set_outdata(out, out_frame, out_size, result);
    out->log = nullptr;
    KM_OUTDATA_free(out);
    out = nullptr;

cleanup:
    // 14. After every request.
    if (in != nullptr) KM_INDATA_free(in);
    km_log_free();
    km_key_objects_clean();
    ERR_clear_error();
}

// ---- entry points ----

TEE_Result check_client_login(void) {
    TEE_Identity id;
    memset(&id, 0, sizeof id);
    TEE_Result r = TEE_GetPropertyAsIdentity(TEE_PROPSET_CURRENT_CLIENT, "gpd.client.identity", &id);
    if (r != TEE_SUCCESS) {
        KM_LOG_ERR("%sTEE_GetPropertyAsIdentity failed, ret = %x\n", r);
        return TEE_ERROR_GENERIC;
    }
    switch (id.login) {
    case TEE_LOGIN_APPLICATION:
        return memcmp(&id.uuid, &kAllowedClient, sizeof(TEE_UUID)) == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
    case TEE_LOGIN_PUBLIC:
    case TEE_LOGIN_USER:
    case TEE_LOGIN_APPLICATION_USER:
    case TEE_LOGIN_APPLICATION_GROUP:
        KM_LOG_ERR("%sUnsupported Login Method %d\n", static_cast<int>(id.login));
        return TEE_ERROR_GENERIC;
    default:
        KM_LOG_ERR("%sUnknown Login Method\n");
        return TEE_ERROR_GENERIC;
    }
}

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **) {
    KM_LOG_WRN("%sStart RIDEV keymaster version %s", "2.1.34");
    TEE_Result r = check_client_login();
    if (r != TEE_SUCCESS) return r;
    return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t, uint32_t paramTypes, TEE_Param params[4]) {
    if (paramTypes != kParamTypes) {
        KM_LOG_ERR("%sParameter type check error\n");
        return TEE_ERROR_BAD_PARAMETERS;
    }
    tz_process_command(params[0].memref.buffer, params[0].memref.size, params[1].memref.buffer,
                       params[1].memref.size);
    return TEE_SUCCESS;
}

}  // extern "C"
