// The in-process TA runner: what the platform's main does with a TA, for
// km-host, the fuzzer, the benchmark and the tests.
//
// The TA's load-time initialiser (fips_post_entry, which ends the process
// itself when the crypto module cannot start) is an entry of the program's
// ELF initialisation array (fips/fips_post_entry.cpp) and has run before
// main. Lifecycle, in this order: start() runs TA_CreateEntryPoint and
// TA_OpenSessionEntryPoint (no parameters), after a test's stand-in for the
// initialiser if it names one; invoke() and invoke_frame() call
// TA_InvokeCommandEntryPoint;
// stop() (or the destructor) closes the session and destroys the TA, as far
// as start() got. The TA's process-wide state is not reset by stop(): one
// process runs one TA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_ta_api.h"

namespace host {

// A request or answer frame: 8 header bytes and at most kFrameMax bytes of
// DER.
constexpr uint32_t kFrameMax = 102400;
constexpr size_t kFrameBufSize = kFrameMax + 8;
// Parameter types of a command: MEMREF_INPUT, MEMREF_OUTPUT, NONE, NONE.
constexpr uint32_t kFrameParamTypes = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                                                      TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE);
static_assert(kFrameParamTypes == 0x65, "parameter types of a command");

class TaSession {
public:
    // Where start() stopped.
    enum class Stage { kNone, kCreated, kOpen };

    TaSession() = default;
    ~TaSession() { stop(); }
    TaSession(const TaSession &) = delete;
    TaSession &operator=(const TaSession &) = delete;

    // `initialiser` when not null (a unit test's set-up of the crypto module,
    // in a program without the load-time initialiser), TA_CreateEntryPoint,
    // TA_OpenSessionEntryPoint. TEE_SUCCESS with the session open; otherwise
    // the failing entry point's result, and stage() says how far it got
    // (kNone: the TA could not be created; kCreated: it refused the session,
    // and is still created until stop()). Call once.
    TEE_Result start(void (*initialiser)(void) = nullptr);
    Stage stage() const { return stage_; }

    // TA_InvokeCommandEntryPoint (command id 0) with `types` and the two
    // memrefs as parameters 0 and 1 (parameters 2 and 3 zero). The buffers
    // stay the caller's; the TA reads `in` and writes `out`. Needs an open
    // session.
    TEE_Result invoke(uint32_t types, void *in, size_t in_size, void *out, size_t out_size);

    // One request frame as the platform delivers it: a MEMREF_INPUT of
    // exactly `len` bytes and a MEMREF_OUTPUT of kFrameBufSize bytes, which
    // this call zero-fills first. `out` must hold kFrameBufSize bytes and is
    // left as the TA wrote it (8 zero bytes when it did not answer).
    TEE_Result invoke_frame(uint8_t *frame, size_t len, uint8_t *out);

    // One request frame as invoke_frame delivers it, with the session's own
    // output buffer as the MEMREF_OUTPUT: zero-filled when first used, and
    // after each answer cleared again only as far as that answer's frame
    // reached. `frame` must hold `len` bytes and stays the caller's; the TA
    // only reads it. The answer frame, as it goes back to the caller (see
    // answer_size), stays in the buffer until the next call.
    struct Answer {
        TEE_Result result;
        const uint8_t *frame;
        size_t size;
    };
    Answer serve(uint8_t *frame, size_t len);

    // The answer frame's length in `out` as it goes back to the caller: 8
    // plus the DER length in its header, or 8 when that length exceeds
    // kFrameMax (the header is then zeroed).
    static size_t answer_size(uint8_t *out);

    // TA_CloseSessionEntryPoint when the session is open, then
    // TA_DestroyEntryPoint when the TA was created. Idempotent.
    void stop();

private:
    Stage stage_ = Stage::kNone;
    bool started_ = false;
    void *session_ = nullptr;
    // serve's output buffer (kFrameBufSize bytes) and how far the last
    // answer wrote into it.
    std::unique_ptr<uint8_t[]> out_;
    size_t out_used_ = 0;
};

}  // namespace host
