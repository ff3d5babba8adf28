#include "tests/support/ta_fixture.h"

#include <random>

#if defined(__SANITIZE_ADDRESS__)
#define KM_TEST_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_TEST_LEAK_CHECKER 1
#endif
#endif
#ifdef KM_TEST_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace testing_ta {

kmc::Bytes hex(const std::string &h) { return kmc::from_hex(h); }

kmc::Bytes text(const std::string &s) { return kmc::Bytes(s.begin(), s.end()); }

kmc::Bytes cat(kmc::Bytes a, const kmc::Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

kmc::Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    kmc::Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(g());
    return b;
}

bool console_has(const std::vector<std::string> &lines, const std::string &text) {
    return console_count(lines, text) > 0;
}

size_t console_count(const std::vector<std::string> &lines, const std::string &text) {
    size_t n = 0;
    for (const auto &l : lines) n += l.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> console_lines_with(const std::vector<std::string> &lines, const std::string &text) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool logged(const std::string &text) { return console_has(take_console(), text); }

kmc::Response call(const kmc::Request &r) {
    auto a = client().call(r);
    EXPECT_TRUE(a.has_value());
    return a ? *a : kmc::Response{0, 0, 0, 1};
}

int64_t err_of(const kmc::Request &r) { return call(r).err; }

uint64_t each_allocation_failure(const kmc::Bytes &frame,
                                 const std::function<void(uint64_t, const std::optional<kmc::Response> &)> &seen) {
    const uint64_t first = host::heap_alloc_count();
    roundtrip_frame(frame);
    const uint64_t steps = host::heap_alloc_count() - first;
    for (uint64_t k = 0; k < steps; k++) {
        host::heap_fail_nth(static_cast<long>(k));
        kmc::Bytes answer = roundtrip_frame(frame);
        host::heap_fail_nth(-1);
        // A failure while the request is decoded leaves no answer.
        auto der = kmc::frame_payload(answer);
        seen(k, der ? kmc::decode_response(*der) : std::nullopt);
    }
    return steps;
}

#ifdef KM_TEST_LEAK_CHECKER
LeaksIgnored::LeaksIgnored() { __lsan_disable(); }
LeaksIgnored::~LeaksIgnored() { __lsan_enable(); }
#else
LeaksIgnored::LeaksIgnored() {}
LeaksIgnored::~LeaksIgnored() {}
#endif

}  // namespace testing_ta
