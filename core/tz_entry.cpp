// The TA's front door: identity, entry points, the client check, the
// shared-memory frames, the command table and the road of one request.
#include "core/tz_entry.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/mem.h>

#include "base/km_bytes.h"
#include "core/km_der.h"
#include "core/km_commands.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/km_upcalls.h"
#include "core/swd_configure.h"
#include "core/swd_handlers.h"
#include "core/swd_verify.h"
#include "core/zul.h"
#include "generated/km_client_uuid.h"
#include "platform/include/tee_ta_api.h"

namespace {

constexpr uint32_t kSharedMemMaxLen = SHARED_MEM_MAX_LEN;
constexpr uint32_t kSharedMemSize = sizeof(shared_mem_buf);
constexpr size_t kFrameHeaderLen = offsetof(shared_mem_buf, data);
constexpr uint32_t kParamTypes = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                                                 TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE);
static_assert(kParamTypes == 0x65, "parameter types of a command");

constexpr uint32_t kCmdSlots = KM_CMD_SLOTS;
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
    {KM_CMD_ADD_RNG_ENTROPY, swd_add_rng_entropy, "swd_add_rng_entropy"},
    {KM_CMD_GENERATE_KEY, swd_generate_key, "swd_generate_key"},
    {KM_CMD_GET_KEY_CHARACTERISTICS, swd_get_key_characteristics, "swd_get_key_characteristics"},
    {KM_CMD_IMPORT_KEY, swd_import_key, "swd_import_key"},
    {KM_CMD_EXPORT_KEY, swd_export_key, "swd_export_key"},
    {KM_CMD_BEGIN, swd_begin, "swd_begin"},
    {KM_CMD_UPDATE, swd_update, "swd_update"},
    {KM_CMD_FINISH, swd_finish, "swd_finish"},
    {KM_CMD_ABORT, swd_abort, "swd_abort"},
    {KM_CMD_ENCRYPT_KEY, swd_encrypt_key, "swd_encrypt_key"},
    {KM_CMD_ATTEST_KEY, swd_attest_key, "swd_attest_key"},
    {KM_CMD_CONFIGURE, swd_configure, "swd_configure"},
    {KM_CMD_UPGRADE_KEY, swd_upgrade_key, "swd_upgrade_key"},
    {KM_CMD_GENERATE_UAK, swd_generate_uak, "swd_generate_uak"},
    {KM_CMD_INSTALL_GAK, swd_install_gak, "swd_install_gak"},
    {KM_CMD_GENERATE_CSR, swd_generate_csr, "swd_generate_csr"},
};

// Commands 1 to 14 and 16 wait for configure; configure and the
// provisioning commands run before it.
bool needs_configure(uint32_t cmd) {
    return (cmd >= KM_CMD_ADD_RNG_ENTROPY && cmd <= KM_CMD_ATTEST_KEY) || cmd == KM_CMD_UPGRADE_KEY;
}

}  // namespace

// ---- TA identity ----

extern "C" {

const TEE_UUID km_ta_uuid = KM_TA_UUID_INIT;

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
    KM_TA_UUID_INIT, {0, 0xFFFFFFFFu, 0x20000u}, KM_TA_PROPERTY_VERSION, KM_TA_PROPERTY_DESC,
    {1, 0, 7, 15},   KM_TA_PROPERTY_OWNER,
};

// ---- frames ----

extern "C" {

int shared_mem_get_buf_ptr(void *frame, uint8_t **data, uint32_t *len) {
    if (frame == nullptr) return -1;
    shared_mem_buf *f = static_cast<shared_mem_buf *>(frame);
    if (len != nullptr) {
        uint32_t l = km_get_le32(f->len), high = km_get_le32(f->len_high);
        if (high != 0 || l > kSharedMemMaxLen) return -1;
        *len = l;
    }
    *data = f->data;
    return 0;
}

int shared_mem_set_len(void *frame, uint32_t len) {
    if (frame == nullptr || len > kSharedMemMaxLen) return -1;
    shared_mem_buf *f = static_cast<shared_mem_buf *>(frame);
    km_put_le32(f->len, len);
    km_put_le32(f->len_high, 0);
    return 0;
}

int shared_mem_set_data(void *frame, const uint8_t *data, uint32_t len) {
    if (shared_mem_set_len(frame, len) != 0) return -1;
    if (len != 0) memcpy(static_cast<shared_mem_buf *>(frame)->data, data, len);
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

}  // extern "C"

namespace {

// A frame of frame_size bytes holds the header and n bytes of DER.
bool fits_frame(const void *frame, size_t frame_size, size_t n) {
    return frame != nullptr && frame_size >= kFrameHeaderLen && n <= frame_size - kFrameHeaderLen;
}

// The DER area of a frame that takes an answer of n bytes, its header set
// to n; null (nothing written) when the frame cannot take it.
uint8_t *answer_area(void *frame, size_t frame_size, size_t n) {
    uint8_t *data = nullptr;
    if (n > kSharedMemMaxLen || !fits_frame(frame, frame_size, n) ||
        shared_mem_set_len(frame, static_cast<uint32_t>(n)) != 0 || shared_mem_get_buf_ptr(frame, &data, nullptr) != 0)
        return nullptr;
    return data;
}

}  // namespace

extern "C" {

int swd_set_outdata(KM_OUTDATA *out, void *frame, size_t frame_size, int result) {
    // The answer's own err INTEGER takes the result (as a new one from
    // km_set_ASN1_INTEGER would hold it; it keeps its value when this
    // fails).
    if (out->err == nullptr || !ASN1_INTEGER_set(out->err, result)) {
        KM_LOG_ERR_AS("km_set_ASN1_INTEGER", "%sASN1_INTEGER_set() failed");
        KM_LOG_ERR("%sKM_OUTDATA_new() failed");
        // An answer whose err cannot carry its result is not written: it
        // would show -49 beside the command's outputs (a decrypted key).
        // The frame keeps the provisional answer, which has none.
        if (result != KM_ERROR_SECURE_HW_COMMUNICATION_FAILED) return KM_ERROR_UNKNOWN_ERROR;
    }
    // Measured, then written once into the frame: the frame changes only
    // when the whole answer fits and nothing can fail any more.
    km::OutDataDer der;
    if (km_del_tags_by_flag(out->par, KM_PARAM_FLAG_INTERNAL | KM_PARAM_FLAG_HIDDEN) == 0 && der.measure(out)) {
        uint8_t *data = answer_area(frame, frame_size, der.size());
        if (data == nullptr) {
            KM_LOG_ERR("%sshared_mem fn failed");
            return KM_ERROR_UNKNOWN_ERROR;
        }
        der.write(data);
        return 0;
    }
    // What the writer does not take is encoded by the template encoder, into
    // TA memory first.
    uint8_t *der_raw = nullptr;
    int n = i2d_KM_OUTDATA(out, &der_raw);
    bssl::UniquePtr<uint8_t> encoded(der_raw);
    if (n < 1 || !encoded) {
        KM_LOG_ERR("%si2d_KM_OUTDATA() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t *data = answer_area(frame, frame_size, static_cast<size_t>(n));
    if (data == nullptr) {
        KM_LOG_ERR("%sshared_mem fn failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    memcpy(data, encoded.get(), static_cast<size_t>(n));
    return 0;
}

// ---- one request ----

}  // extern "C"

namespace {

// Every line of a request's path carries the name of its entry,
// tz_process_command, whichever step below writes it.
const char kRequestPath[] = "tz_process_command";
#define REQ_LOG_ERR(fmt, ...) KM_LOG_ERR_AS(kRequestPath, fmt, ##__VA_ARGS__)
#define REQ_LOG_WRN(fmt, ...) KM_LOG_WRN_AS(kRequestPath, fmt, ##__VA_ARGS__)

// Reads the request: decoded from a private copy of the input frame's
// DER (the normal world may change shared memory while the TA reads it);
// trailing bytes make it undecodable. Null, logged, when the frame does not
// fit its memref or does not decode.
km::InDataPtr read_request(const void *in_frame, size_t in_size) {
    uint8_t *in_data = nullptr;
    uint32_t in_len = 0;
    if (in_frame == nullptr || in_size < kFrameHeaderLen ||
        shared_mem_get_buf_ptr(const_cast<void *>(in_frame), &in_data, &in_len) != 0 ||
        in_len > in_size - kFrameHeaderLen) {
        REQ_LOG_ERR("%sshared_mem_get_buf_ptr() failed");
        REQ_LOG_ERR("%sFailed to get indata");
        return nullptr;
    }
    km::InDataPtr in;
    // The request may carry key material (imported keys, keyboxes): the copy
    // is wiped.
    km::WipedBuffer copy(in_len > 0 ? in_len : 1);
    if (copy) {
        memcpy(copy.data(), in_data, in_len);
        const uint8_t *p = copy.data();
        in.reset(d2i_KM_INDATA(nullptr, &p, static_cast<long>(in_len)));
        if (in && p != copy.data() + in_len) in.reset();
    }
    if (!in) {
        REQ_LOG_ERR("%sd2i_KM_INDATA() failed");
        REQ_LOG_ERR("%sFailed to get indata");
    }
    return in;
}

// Makes the answer and writes it at once to the output frame as the
// provisional answer (err -49), so every decodable request finds one. Null,
// logged, when it cannot be created or written; the frame is then untouched.
km::OutDataPtr provisional_answer(void *out_frame, size_t out_size) {
    km::OutDataPtr out(KM_OUTDATA_new());
    if (!out) {
        REQ_LOG_ERR("%sKM_OUTDATA_new() failed");
        REQ_LOG_ERR("%sFailed to form out");
        return nullptr;
    }
    // A fresh answer with err -49 is the same frame for every request: it
    // is encoded by the first request and copied from then on.
    static uint8_t frame[32];
    static size_t frame_len = 0;
    bool written = false;
    if (frame_len == 0) {
        written = swd_set_outdata(out.get(), out_frame, out_size, KM_ERROR_SECURE_HW_COMMUNICATION_FAILED) == 0;
        uint32_t n = 0;
        uint8_t *data = nullptr;
        if (written && shared_mem_get_buf_ptr(out_frame, &data, &n) == 0 && kFrameHeaderLen + n <= sizeof frame) {
            memcpy(frame, out_frame, kFrameHeaderLen + n);
            frame_len = kFrameHeaderLen + n;
        }
    } else if (fits_frame(out_frame, out_size, frame_len - kFrameHeaderLen)) {
        memcpy(out_frame, frame, frame_len);
        written = true;
    } else {
        KM_LOG_ERR_AS("swd_set_outdata", "%sshared_mem fn failed");
    }
    if (!written) {
        REQ_LOG_ERR("%sFailed to set outdata");
        out.reset();
        REQ_LOG_ERR("%sFailed to form out");
        return nullptr;
    }
    return out;
}

// Admits the request: the pid copied into the answer, the request verified,
// the handlers registered by the first verified request, the configured
// gate, the key-object list and the handler look-up. 0 with the command's
// id, or the request's result.
int admit_request(const KM_INDATA *in, KM_OUTDATA *out, uint32_t *cmd) {
    // The request's pid, copied into the answer's own INTEGER.
    if (in->pid == nullptr || out->pid == nullptr || !ASN1_STRING_copy(out->pid, in->pid)) {
        REQ_LOG_ERR("%sASN1_INTEGER_dup() failed");
        return KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
    }

    int result = swd_verify_input(in);
    if (result != 0) {
        REQ_LOG_ERR("%sswd_verify_input() failed");
        return result;
    }
    if (km_get_ASN1_INTEGER(in->cmd, cmd) != 0) {
        REQ_LOG_ERR("%skm_get_ASN1_INTEGER() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (g_first_command) {
        for (const auto &h : kHandlers) swd_register_cb(h.cb, h.id, h.name);
    }
    g_first_command = false;

    if (needs_configure(*cmd) && swd_is_configured() == 0) {
        REQ_LOG_ERR("%sKeymaster not configured (cmd = %u)", *cmd);
        REQ_LOG_ERR("%sFailed to init");
        return KM_ERROR_KEYMASTER_NOT_CONFIGURED;
    }
    result = km_key_objects_init();
    if (result != 0) {
        REQ_LOG_ERR("%sFailed to init");
        return result;
    }
    if (*cmd < 1 || *cmd >= kCmdSlots) {
        REQ_LOG_ERR("%sinvalid cmd: 0x%08x", *cmd);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (swd_cb_table[*cmd] == nullptr) {
        REQ_LOG_ERR("%serror: swd_cb_table[0x%08x] is NULL", *cmd);
        return KM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// Runs the command's handler and logs its result; that is the answer's err.
int run_handler(KM_INDATA *in, KM_OUTDATA *out, uint32_t cmd) {
    uint32_t pid = 0;
    if (km_get_ASN1_INTEGER(in->pid, &pid) != 0) REQ_LOG_ERR("%scan't get pid");
    KM_LOG_DBG("%scmd = %u, pid = %u", cmd, pid);
    int result = swd_cb_table[cmd](in, out);
    REQ_LOG_WRN("%s%s() returns %d", swd_cb_names[cmd], result);
    return result;
}

}  // namespace

extern "C" {

void tz_process_command(const void *in_frame, size_t in_size, void *out_frame, size_t out_size) {
    km::InDataPtr in = read_request(in_frame, in_size);
    if (in) {
        km::OutDataPtr out = provisional_answer(out_frame, out_size);
        if (out) {
            uint32_t cmd = 0;
            int result = admit_request(in.get(), out.get(), &cmd);
            if (result == 0) result = run_handler(in.get(), out.get(), cmd);
            // The final answer; when it cannot be written the provisional
            // one stays.
            swd_set_outdata(out.get(), out_frame, out_size, result);
            out->log = nullptr;
        }
    }
    // Clean-up after every request, whatever happened: the messages (wiping
    // what their callbacks wipe), the log lines, the key objects, the error queue.
    in.reset();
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
    default: KM_LOG_ERR("%sUnknown Login Method\n"); return TEE_ERROR_GENERIC;
    }
}

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **) {
    KM_LOG_WRN("%sStart RIDEV keymaster version %s", KM_TA_VERSION);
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
    tz_process_command(params[0].memref.buffer, params[0].memref.size, params[1].memref.buffer, params[1].memref.size);
    return TEE_SUCCESS;
}

}  // extern "C"
