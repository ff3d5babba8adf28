// Feeds arbitrary bytes to the TA's entry point as one request frame, after
// a fixed prologue that opens the session.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_control.h"
#include "tee_ta_api.h"

namespace {

void *g_session = nullptr;

void start() {
    static bool started = false;
    if (started) return;
    started = true;
    host::console_set_sink([](const std::string &) {});
    fips_post_entry();
    TA_CreateEntryPoint();
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    TA_OpenSessionEntryPoint(0, params, &g_session);
}

void invoke(std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(102408, 0);
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    params[0].memref.buffer = in.data();
    params[0].memref.size = in.size();
    params[1].memref.buffer = out.data();
    params[1].memref.size = out.size();
    TA_InvokeCommandEntryPoint(g_session, 0, 0x65, params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start();
    // The input is a DER message; it travels in a well-formed frame header
    // so the decoder and the handlers are reached. A leading byte 0xFF asks
    // for the raw bytes as the whole frame instead.
    std::vector<uint8_t> in;
    if (size > 0 && data[0] == 0xFF) {
        in.assign(data + 1, data + size);
    } else {
        uint32_t len = static_cast<uint32_t>(size);
        in.resize(8 + size);
        for (int k = 0; k < 4; k++) in[k] = static_cast<uint8_t>(len >> (8 * k));
        if (size > 0) std::memcpy(in.data() + 8, data, size);
    }
    invoke(in);
    return 0;
}
