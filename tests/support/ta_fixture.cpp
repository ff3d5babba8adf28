/*
 * Supports the TA tests with byte helpers, searches over console lines, parameter sets built
 * through the TA's tag library, and requests whose lost answers become test failures. Requests
 * without a client of their own go through the in-process client, which starts the TA on first
 * use. The console searches take a list of lines, while logged() empties the harness's capture, so
 * two logged() calls in a row do not see the same output. The allocation helpers use one
 * process-wide counter and one armed failure, so a failure must be disarmed before other code
 * allocates.
 */
#include "tests/support/ta_fixture.h"

#include <memory>
#include <random>
#include <utility>

#include "core/km_log.h"
#include "core/km_tags.h"
#include "core/km_types.h"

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

std::string to_hex(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return kmc::to_hex(kmc::Bytes(b, b + n));
}

kmc::Bytes random_bytes(size_t n, uint32_t seed) {
    // The C++ standard fixes this generator's output sequence, so a seed gives the same bytes on
    // every platform; the standard distributions do not promise that.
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
    // The comparison adds 0 or 1, so a line that holds the text twice counts once. An empty text
    // matches every line.
    for (const auto &l : lines) n += l.find(text) != std::string::npos;
    return n;
}

bool console_has(const std::vector<std::string> &lines, const std::string &text, const std::string &also) {
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) return true;
    return false;
}

std::string func_mark(const std::string &func) { return "(" + func + ":"; }

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

std::vector<std::string> console_lines_with(const std::vector<std::string> &lines, const std::string &text) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool logged(const std::string &text) { return console_has(take_console(), text); }

// The comma operator runs start_ta() before the stack is allocated; the reverse order would
// allocate before the TA is up.
TagSet::TagSet() : s_((start_ta(), sk_KM_PARAM_new_null())) { EXPECT_TRUE(s_); }

TagSet &TagSet::u32(uint32_t tag, uint32_t v) {
    EXPECT_EQ(km_add_tag(s_.get(), tag, &v, 0), 1);
    return *this;
}

TagSet &TagSet::u64(uint32_t tag, uint64_t v) {
    EXPECT_EQ(km_add_tag(s_.get(), tag, &v, 0), 1);
    return *this;
}

TagSet &TagSet::flag(uint32_t tag, uint8_t v) {
    EXPECT_EQ(km_add_tag(s_.get(), tag, &v, 0), 1);
    return *this;
}

TagSet &TagSet::bytes(uint32_t tag, const kmc::Bytes &v) {
    km_blob b = {const_cast<uint8_t *>(v.data()), static_cast<uint32_t>(v.size())};
    EXPECT_EQ(km_add_tag(s_.get(), tag, &b, 0), 1);
    return *this;
}

TagSet &TagSet::text(uint32_t tag, const std::string &v) { return bytes(tag, kmc::Bytes(v.begin(), v.end())); }

TagSet &TagSet::raw(uint32_t tag, std::optional<uint32_t> i, std::optional<std::string> b) {
    KM_PARAM *p = KM_PARAM_new();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return *this;
    ASN1_INTEGER_free(p->tag);  // the template made an empty one
    p->tag = km_set_ASN1_INTEGER(tag);
    if (i) p->i = km_set_ASN1_INTEGER(*i);
    if (b) p->b = km_set_ASN1_OCTET_STRING(reinterpret_cast<const uint8_t *>(b->data()), b->size());
    // The push returns the new number of elements, 0 on failure. From here the set owns p and
    // frees it with the rest.
    EXPECT_GT(sk_KM_PARAM_push(s_.get(), p), 0u);
    return *this;
}

kmc::Response call(const kmc::Request &r) { return call(client(), r); }

kmc::Response call(kmc::Client &c, const kmc::Request &r) {
    auto a = c.call(r);
    EXPECT_TRUE(a.has_value());
    return a ? *a : kmc::Response{0, 0, 0, 1};
}

int64_t err_of(const kmc::Request &r) { return call(r).err; }

kmc::Client km_host_client() {
    return kmc::Client(std::make_shared<kmc::ProcessTransport>(
        km_host_path(), std::vector<std::pair<std::string, std::string>>{{"KMHOST_ROOT_KEY", kTestRootKey}},
        "/dev/null"));
}

kmc::Bytes param_bytes(const kmc::Response &a, uint32_t tag) {
    const kmc::Param *p = a.par ? kmc::find_param(*a.par, tag) : nullptr;
    return p != nullptr && p->b ? *p->b : kmc::Bytes{};
}

size_t heap_in_use() {
    km_log_free();
    return host::heap_live_bytes();
}

uint64_t each_allocation_failure(const kmc::Bytes &frame,
                                 const std::function<void(uint64_t, const std::optional<kmc::Response> &)> &seen) {
    const uint64_t first = host::heap_alloc_count();
    roundtrip_frame(frame);
    // The difference of the two counter readings is the number of allocations in one clean round
    // trip. Steps are zero-based: with 5 allocations, k runs from 0 (the first one fails) to 4.
    const uint64_t steps = host::heap_alloc_count() - first;
    for (uint64_t k = 0; k < steps; k++) {
        host::heap_fail_nth(static_cast<long>(k));
        kmc::Bytes answer = roundtrip_frame(frame);
        // Disarmed before the answer is unpacked, because decoding allocates too and could
        // otherwise take the failure meant for the TA.
        host::heap_fail_nth(-1);
        // A failure while the request is decoded leaves no answer.
        auto der = kmc::frame_payload(answer);
        seen(k, der ? kmc::decode_response(*der) : std::nullopt);
    }
    return steps;
}

#ifdef KM_TEST_LEAK_CHECKER
// The sanitizer counts these calls per thread, so the object must be destroyed on the thread that
// made it; nested objects work.
LeaksIgnored::LeaksIgnored() { __lsan_disable(); }
LeaksIgnored::~LeaksIgnored() { __lsan_enable(); }
#else
LeaksIgnored::LeaksIgnored() {}
LeaksIgnored::~LeaksIgnored() {}
#endif

}  // namespace testing_ta
