// km-host: the platform's main on a Linux host.
//
// Checks the root key, runs the TA's load-time initialiser, creates the TA,
// opens one session as the configured client and serves request frames from
// standard input, writing each answer frame to standard output. The TA's
// console goes to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fips/fips_test_seams.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_settings.h"
#include "platform/include/tee_ta_api.h"

namespace {

constexpr uint32_t kFrameMax = 102400;
constexpr size_t kOutSize = kFrameMax + 8;

// Reads exactly n bytes; returns how many were read before the end of input.
size_t read_full(uint8_t *buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::read(0, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        off += static_cast<size_t>(r);
    }
    return off;
}

bool write_full(const uint8_t *buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::write(1, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One InvokeCommand with the frame as MEMREF_INPUT and a zero-filled output
// buffer; writes the answer frame as the TA left it.
bool serve(void *session, std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(kOutSize, 0);
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    params[0].memref.buffer = in.data();
    params[0].memref.size = in.size();
    params[1].memref.buffer = out.data();
    params[1].memref.size = out.size();
    uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_NONE,
                                     TEE_PARAM_TYPE_NONE);
    TEE_Result r = TA_InvokeCommandEntryPoint(session, 0, types, params);
    if (r != TEE_SUCCESS) std::fprintf(stderr, "km-host: InvokeCommand returned 0x%08x\n", r);
    uint32_t len = le32(out.data());
    size_t total = 8 + (len <= kFrameMax ? len : 0);
    if (len > kFrameMax) std::memset(out.data(), 0, 8);
    return write_full(out.data(), total);
}

}  // namespace

int main() {
    host::settings_load();

    // Every key the TA derives comes from the root key: without a usable one
    // no request is served.
    std::string why;
    if (!host::check_root_key(&why)) {
        std::fprintf(stderr, "km-host: the root key is unusable: %s\n", why.c_str());
        return 4;
    }

#ifdef KM_TEST_SEAMS
    // Builds with the tests: faults for the crypto module's self-test.
    if (auto faults = host::setting("fips_fault")) {
        if (!fips_test_set_faults(faults->c_str()))
            std::fprintf(stderr, "km-host: unknown fips_fault in \"%s\"\n", faults->c_str());
    }
#endif
    // The TA's start code: its initialiser ends the process itself on failure.
    fips_post_entry();

    if (TA_CreateEntryPoint() != TEE_SUCCESS) {
        std::fprintf(stderr, "km-host: TA_CreateEntryPoint failed\n");
        return 3;
    }
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    void *session = nullptr;
    TEE_Result r = TA_OpenSessionEntryPoint(TEE_PARAM_TYPES(0, 0, 0, 0), params, &session);
    if (r != TEE_SUCCESS) {
        std::fprintf(stderr, "km-host: the TA refused the session (0x%08x)\n", r);
        TA_DestroyEntryPoint();
        return 3;
    }

    int status = 0;
    for (;;) {
        uint8_t head[8];
        size_t got = read_full(head, sizeof head);
        if (got == 0) break;
        if (got < sizeof head) {
            std::fprintf(stderr, "km-host: input ends inside a frame header\n");
            status = 2;
            break;
        }
        uint32_t len = le32(head);
        if (len > kFrameMax) {
            // The stream cannot be resynchronised: the header goes to the TA
            // alone, then the host stops.
            std::vector<uint8_t> in(head, head + 8);
            serve(session, in);
            std::fprintf(stderr, "km-host: frame length %u exceeds %u, stopping\n", len, kFrameMax);
            status = 2;
            break;
        }
        std::vector<uint8_t> in(8 + static_cast<size_t>(len));
        std::memcpy(in.data(), head, 8);
        if (read_full(in.data() + 8, len) != len) {
            std::fprintf(stderr, "km-host: input ends inside a frame\n");
            status = 2;
            break;
        }
        if (!serve(session, in)) {
            std::fprintf(stderr, "km-host: cannot write the answer\n");
            status = 2;
            break;
        }
    }

    TA_CloseSessionEntryPoint(session);
    TA_DestroyEntryPoint();
    return status;
}
