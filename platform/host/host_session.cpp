// The in-process TA runner: create, open session, invoke with the frame
// parameters, close, destroy.
#include "platform/host/host_session.h"

#include <cstring>

namespace host {
namespace {

// Little-endian whatever the processor's byte order: 00 90 01 00 gives 0x19000 = 102400, which is
// just kFrameMax.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

TEE_Result TaSession::start(void (*initialiser)(void)) {
    if (started_) return TEE_ERROR_BAD_STATE;
    started_ = true;
    // A test's stand-in for the load-time initialiser (the TA's own has run
    // before main).
    if (initialiser != nullptr) initialiser();
    TEE_Result r = TA_CreateEntryPoint();
    if (r != TEE_SUCCESS) return r;
    stage_ = Stage::kCreated;
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    r = TA_OpenSessionEntryPoint(
        TEE_PARAM_TYPES(TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE), params,
        &session_);
    if (r != TEE_SUCCESS) return r;
    stage_ = Stage::kOpen;
    return TEE_SUCCESS;
}

TEE_Result TaSession::invoke(uint32_t types, void *in, size_t in_size, void *out, size_t out_size) {
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    params[0].memref.buffer = in;
    params[0].memref.size = in_size;
    params[1].memref.buffer = out;
    // A size the TA writes back stays in this local array; serve takes the answer's length from
    // the frame header.
    params[1].memref.size = out_size;
    return TA_InvokeCommandEntryPoint(session_, 0, types, params);
}

TEE_Result TaSession::invoke_frame(uint8_t *frame, size_t len, uint8_t *out) {
    std::memset(out, 0, kFrameBufSize);
    return invoke(kFrameParamTypes, frame, len, out, kFrameBufSize);
}

TaSession::Answer TaSession::serve(uint8_t *frame, size_t len) {
    if (!out_)
        out_.reset(new uint8_t[kFrameBufSize]());
    else
        std::memset(out_.get(), 0, out_used_);
    // A header beyond a frame says nothing of how far the TA wrote.
    out_used_ = kFrameBufSize;
    TEE_Result r = invoke(kFrameParamTypes, frame, len, out_.get(), kFrameBufSize);
    // Has to be read before answer_size, which zeroes an oversized header and would make this test
    // true.
    bool in_frame = le32(out_.get()) <= kFrameMax;
    size_t n = answer_size(out_.get());
    // A DER length of 100 gives n = 108, so the next call clears 108 bytes. After an oversized
    // header the full size stands and the whole buffer is cleared.
    if (in_frame) out_used_ = n;
    return {r, out_.get(), n};
}

size_t TaSession::answer_size(uint8_t *out) {
    uint32_t len = le32(out);
    if (len <= kFrameMax) return 8 + static_cast<size_t>(len);
    // Turns the answer into an empty frame, so its header agrees with the 8 bytes returned.
    std::memset(out, 0, 8);
    return 8;
}

void TaSession::stop() {
    if (stage_ == Stage::kOpen) TA_CloseSessionEntryPoint(session_);
    if (stage_ != Stage::kNone) TA_DestroyEntryPoint();
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    stage_ = Stage::kNone;
    session_ = nullptr;
}

}  // namespace host
