// km-host: the platform's main on a Linux host.
//
// The TA's load-time initialiser (the crypto module's self-test) has run
// before main, from the ELF initialisation array. main checks the root key,
// creates the TA, opens one session as the configured client and serves
// request frames from standard input, writing each answer frame to standard
// output. The TA's console goes to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_secrets.h"
#include "platform/host/host_session.h"

namespace {

using host::kFrameMax;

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

// One InvokeCommand with the frame; writes the answer frame as the TA left
// it (8 zero bytes when it did not answer). The TA's console lines of the
// request reach standard error before its answer leaves.
bool serve(host::TaSession &ta, uint8_t *in, size_t len) {
    host::TaSession::Answer a = ta.serve(in, len);
    if (a.result != TEE_SUCCESS) std::fprintf(stderr, "km-host: InvokeCommand returned 0x%08x\n", a.result);
    std::fflush(stderr);
    return write_full(a.frame, a.size);
}

}  // namespace

int main() {
    // Standard error is written once per answer (and at start), not once per
    // console line.
    static char stderr_buf[1 << 16];
    std::setvbuf(stderr, stderr_buf, _IOFBF, sizeof stderr_buf);

    // Every key the TA derives comes from the root key: without a usable one
    // no request is served.
    std::string why;
    if (!host::check_root_key(&why)) {
        std::fprintf(stderr, "km-host: the root key is unusable: %s\n", why.c_str());
        return 4;
    }

    // Closes the session and destroys the TA on every return below.
    host::TaSession ta;
    TEE_Result r = ta.start();
    if (r != TEE_SUCCESS && ta.stage() == host::TaSession::Stage::kNone) {
        std::fprintf(stderr, "km-host: TA_CreateEntryPoint failed\n");
        return 3;
    }
    if (r != TEE_SUCCESS) {
        std::fprintf(stderr, "km-host: the TA refused the session (0x%08x)\n", r);
        return 3;
    }

    std::fflush(stderr);

    // One input buffer for every frame; the TA's memref is exactly the frame.
    std::vector<uint8_t> in(host::kFrameBufSize);
    int status = 0;
    for (;;) {
        uint8_t *head = in.data();
        size_t got = read_full(head, 8);
        if (got == 0) break;
        if (got < 8) {
            std::fprintf(stderr, "km-host: input ends inside a frame header\n");
            status = 2;
            break;
        }
        uint32_t len = le32(head);
        if (len > kFrameMax) {
            // The stream cannot be resynchronised: the header goes to the TA
            // alone, then the host stops.
            serve(ta, head, 8);
            std::fprintf(stderr, "km-host: frame length %u exceeds %u, stopping\n", len, kFrameMax);
            status = 2;
            break;
        }
        if (read_full(head + 8, len) != len) {
            std::fprintf(stderr, "km-host: input ends inside a frame\n");
            status = 2;
            break;
        }
        if (!serve(ta, head, 8 + static_cast<size_t>(len))) {
            std::fprintf(stderr, "km-host: cannot write the answer\n");
            status = 2;
            break;
        }
    }
    return status;
}
