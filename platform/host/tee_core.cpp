// TEE Internal Core API on the host: random bytes (the kernel's, or a
// scripted byte sequence), system time, the current client's identity and the
// panic.
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "platform/host/host_uuid.h"
#include "generated/km_client_uuid.h"
#include "platform/include/tee_internal_api.h"

namespace {

// The crypto module's self-test uses the TEE before main, from the ELF
// initialisation array, so state with a constructor is made on first use.
bool g_clock_fixed = false;
uint64_t g_clock_ms = 0;

std::function<void(uint32_t, const char *, int)> &panic_hook() {
    static std::function<void(uint32_t, const char *, int)> hook;
    return hook;
}

// The scripted generator: the bytes of the setting tee_random, handed out in
// order and from the start again when they run out. A new text starts over.
struct RandomScript {
    std::string text;
    std::string bytes;
    size_t pos = 0;
};
RandomScript &random_script() {
    static RandomScript script;
    return script;
}
uint64_t g_random_served = 0;

// True when tee_random holds a script (its bytes are then in g_random_bytes).
bool scripted_random() {
    auto v = host::setting("tee_random");
    if (!v || v->empty() || *v == "real") return false;
    RandomScript &script = random_script();
    if (*v != script.text) {
        auto bytes = host::parse_hex(*v);
        if (!bytes || bytes->empty()) {
            std::fprintf(stderr, "km-host: the setting tee_random is neither \"real\" nor hex bytes\n");
            _TEE_Panic(TEE_ERROR_BAD_FORMAT, "platform/host/tee_core.cpp", __LINE__);
        }
        script.text = *v;
        script.bytes = *bytes;
        script.pos = 0;
    }
    return true;
}

uint64_t real_clock_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 2 s and 5000000 ns give 2005 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

namespace host {

void clock_set_ms(uint64_t ms) {
    g_clock_fixed = true;
    g_clock_ms = ms;
}

void clock_advance_ms(uint64_t ms) {
    // Freezes the clock at its present value first, so the advance starts from the time callers
    // saw last.
    if (!g_clock_fixed) clock_set_ms(clock_now_ms());
    g_clock_ms += ms;
}

void clock_clear() { g_clock_fixed = false; }

uint64_t clock_now_ms() {
    if (g_clock_fixed) return g_clock_ms;
    if (auto v = setting("clock_ms")) {
        // A clock_ms that does not parse is ignored, and the real clock answers.
        if (auto n = parse_number(*v)) return *n;
    }
    return real_clock_ms();
}

uint64_t tee_random_served() { return g_random_served; }

// Fills the whole buffer or panics, so callers have no result to check. getrandom may deliver
// fewer bytes than asked, hence the loop.
void kernel_random(void *buf, size_t len) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t off = 0;
    while (off < len) {
        ssize_t n = getrandom(p + off, len - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _TEE_Panic(TEE_ERROR_GENERIC, "platform/host/tee_core.cpp", __LINE__);
        off += static_cast<size_t>(n);
    }
}

void panic_set_hook(std::function<void(uint32_t, const char *, int)> hook) { panic_hook() = std::move(hook); }

}  // namespace host

extern "C" {

void TEE_GenerateRandom(void *randomBuffer, size_t randomBufferLen) {
    unsigned char *p = static_cast<unsigned char *>(randomBuffer);
    g_random_served += randomBufferLen;
    if (scripted_random()) {
        RandomScript &script = random_script();
        for (size_t k = 0; k < randomBufferLen; k++) {
            p[k] = static_cast<unsigned char>(script.bytes[script.pos]);
            script.pos = (script.pos + 1) % script.bytes.size();
        }
        return;
    }
    host::kernel_random(p, randomBufferLen);
}

void TEE_GetSystemTime(TEE_Time *time) {
    uint64_t ms = host::clock_now_ms();
    // 1234567 ms becomes 1234 seconds and 567 millis.
    time->seconds = static_cast<uint32_t>(ms / 1000u);
    time->millis = static_cast<uint32_t>(ms % 1000u);
}

TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle propset, const char *name, TEE_Identity *value) {
    if (propset != TEE_PROPSET_CURRENT_CLIENT || name == nullptr || std::strcmp(name, "gpd.client.identity") != 0)
        return TEE_ERROR_ITEM_NOT_FOUND;
    if (auto r = host::setting("identity_result")) {
        auto n = host::parse_number(*r);
        // A nonzero number is returned as the result in place of the identity; zero or malformed
        // text has no effect.
        if (n && *n != 0) return static_cast<TEE_Result>(*n);
    }
    auto login = host::parse_number(host::setting_or("client_login", "4"));
    auto uuid = host::parse_uuid(host::setting_or("client_uuid", KM_ALLOWED_CLIENT_UUID_STR));
    // Both values are checked before the first write, so on failure `value` is left untouched.
    if (!login || !uuid) return TEE_ERROR_BAD_FORMAT;
    value->login = static_cast<uint32_t>(*login);
    value->uuid = *uuid;
    return TEE_SUCCESS;
}

void _TEE_Panic(TEE_Result panicCode, const char *file, int line) {
    const auto &hook = panic_hook();
    if (hook) hook(panicCode, file, line);
    std::fprintf(stderr, "TEE panic 0x%08x at %s:%d\n", panicCode, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // extern "C"
