// The TA as the fuzzer and its seed generator run it: fixed test keys,
// configured, one session.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_sequence.h"
#include "platform/host/host_control.h"
#include "platform/host/host_session.h"
#include "platform/host/host_settings.h"

namespace fuzzta {

// The process's one TA, kept until the process ends.
inline host::TaSession &ta() {
    static host::TaSession *s = new host::TaSession;
    return *s;
}

// One request frame; the whole output buffer as the TA left it.
inline std::vector<uint8_t> invoke(std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(host::kFrameBufSize);
    ta().invoke_frame(in.data(), in.size(), out.data());
    return out;
}

// DER of a configure request (OS 14.0.0, patch level 2026-12), written out
// so the fuzzer needs no encoder.
inline std::vector<uint8_t> configure_der() {
    static const char kHex[] =
        "305002010002010002010f020101a2020400a83e313c300d0204300002c1a00502030222e0300d02"
        "04300002c2a0050203031774300d020430000325a00502030222e0300d020430000326a0050203031774";
    std::vector<uint8_t> out;
    for (size_t k = 0; kHex[k] && kHex[k + 1]; k += 2) {
        auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out.push_back(static_cast<uint8_t>(v(kHex[k]) << 4 | v(kHex[k + 1])));
    }
    return out;
}

inline void start() {
    static bool started = false;
    if (started) return;
    started = true;
    host::settings_override("root_key", std::string(64, '9'));
    host::settings_override("gatekeeper_key", std::string(64, '8'));
    host::settings_override("wrap_key", std::string(64, '7'));
    host::console_set_sink([](const std::string &) {});
    ta().start();
    std::vector<uint8_t> f = frame_of(configure_der());
    invoke(f);
}

}  // namespace fuzzta
