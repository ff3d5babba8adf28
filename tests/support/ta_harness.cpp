#include "tests/support/ta_harness.h"

#include <cstring>
#include <mutex>

#include "fips/fips_test_seams.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "platform/include/tee_ta_api.h"

namespace testing_ta {
namespace {

bool g_started = false;
void *g_session = nullptr;
std::vector<std::string> g_console;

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
    fips_test_library_init();
    TA_CreateEntryPoint();
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    TA_OpenSessionEntryPoint(0, params, &g_session);
}

uint32_t invoke_raw(uint32_t param_types, void *in, size_t in_size, void *out, size_t out_size) {
    start_ta();
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    params[0].memref.buffer = in;
    params[0].memref.size = in_size;
    params[1].memref.buffer = out;
    params[1].memref.size = out_size;
    return TA_InvokeCommandEntryPoint(g_session, 0, param_types, params);
}

kmc::Bytes roundtrip_frame(const kmc::Bytes &frame) {
    static kmc::InProcessTransport t([](const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len) {
        std::vector<uint8_t> copy(in, in + in_len);
        invoke_raw(0x65, copy.data(), copy.size(), out, out_len);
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
    kmc::Request r;
    r.cmd = 15;
    r.bin0 = kmc::Bytes{};
    r.par = kmc::ParamSet{kmc::Param::u32(0x300002c1u, os_version), kmc::Param::u32(0x300002c2u, os_patchlevel),
                          kmc::Param::u32(0x30000325u, os_version), kmc::Param::u32(0x30000326u, os_patchlevel)};
    auto a = client().call(r);
    return a ? a->err : 1;
}

std::string km_host_path() { return KM_HOST_PATH; }

std::string km_host_seams_path() { return KM_HOST_SEAMS_PATH; }

}  // namespace testing_ta
