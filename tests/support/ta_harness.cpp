#include "tests/support/ta_harness.h"

#include "client/kmcommands.h"
#include "fips/fips_test_seams.h"
#include "platform/host/host_control.h"
#include "platform/host/host_session.h"
#include "platform/host/host_settings.h"

namespace testing_ta {
namespace {

bool g_started = false;
std::vector<std::string> g_console;

// The test process's one TA; never stopped, as the platform never unloads
// it while the process runs.
host::TaSession &session() {
    static host::TaSession *s = new host::TaSession;
    return *s;
}

}  // namespace

void start_ta() {
    if (g_started) return;
    g_started = true;
    // Fixed test keys unless a test chose its own.
    const std::pair<const char *, const char *> keys[] = {
        {"root_key", kTestRootKey}, {"gatekeeper_key", kTestGatekeeperKey}, {"wrap_key", kTestWrapKey}};
    for (const auto &k : keys)
        if (!host::setting(k.first)) host::settings_override(k.first, std::string(k.second));
    host::console_set_sink([](const std::string &s) { g_console.push_back(s); });
    // The load-time self-test runs in km-host, the fuzzer and the bench; a
    // test binary only initialises the library.
    session().start(fips_test_library_init);
}

uint32_t invoke_raw(uint32_t param_types, void *in, size_t in_size, void *out, size_t out_size) {
    start_ta();
    return session().invoke(param_types, in, in_size, out, out_size);
}

kmc::Bytes invoke_frame(kmc::Bytes &frame) {
    start_ta();
    kmc::Bytes out(host::kFrameBufSize);
    session().invoke_frame(frame.data(), frame.size(), out.data());
    return out;
}

kmc::Bytes roundtrip_frame(const kmc::Bytes &frame) {
    static kmc::InProcessTransport t([](const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len) {
        std::vector<uint8_t> copy(in, in + in_len);
        invoke_raw(host::kFrameParamTypes, copy.data(), copy.size(), out, out_len);
    });
    start_ta();
    return t.roundtrip(frame);
}

kmc::Client &client() {
    struct FrameTransport : kmc::Transport {
        kmc::Bytes roundtrip(const kmc::Bytes &frame) override { return roundtrip_frame(frame); }
    };
    static kmc::Client c(std::make_shared<FrameTransport>());
    start_ta();
    return c;
}

std::vector<std::string> take_console() {
    std::vector<std::string> out;
    out.swap(g_console);
    return out;
}

int64_t configure(uint32_t os_version, uint32_t os_patchlevel) {
    auto a = client().call(kmc::configure_request(os_version, os_patchlevel));
    return a ? a->err : 1;
}

std::string km_host_path() { return KM_HOST_PATH; }

std::string km_host_seams_path() { return KM_HOST_SEAMS_PATH; }

}  // namespace testing_ta
