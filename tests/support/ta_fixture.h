// What the TA tests share: byte helpers, requests to the in-process TA,
// the console checks, and a fixture for tests on a configured TA.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/kmcommands.h"
#include "core/km_scoped.h"
#include "platform/host/host_control.h"
#include "tests/support/ta_harness.h"

namespace testing_ta {

// ---- bytes ----

// The bytes of hex text (kmc::from_hex: other characters are skipped).
kmc::Bytes hex(const std::string &h);
// The bytes of a text, without a terminating NUL.
kmc::Bytes text(const std::string &s);
// a followed by b (bytes, or parameter sets).
template <class T>
std::vector<T> cat(std::vector<T> a, const std::vector<T> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The n bytes at p as hex.
std::string to_hex(const void *p, size_t n);
// n reproducible bytes: the low bytes of a std::mt19937 seeded with seed.
kmc::Bytes random_bytes(size_t n, uint32_t seed);

// ---- console ----

// True when one of the lines contains `text`.
bool console_has(const std::vector<std::string> &lines, const std::string &text);
// How many of the lines contain `text`.
size_t console_count(const std::vector<std::string> &lines, const std::string &text);
// True when one of the lines contains both `text` and `also` (a level such
// as "[WRN]", or a function as "(name:").
bool console_has(const std::vector<std::string> &lines, const std::string &text, const std::string &also);
// What a line logged in the function `func` holds: "(func:".
std::string func_mark(const std::string &func);
// The lines, each followed by a newline: for a failure message.
std::string joined(const std::vector<std::string> &lines);
// The lines that contain `text`, in order.
std::vector<std::string> console_lines_with(const std::vector<std::string> &lines, const std::string &text);
// The console while it lives, in place of the harness's capture: each
// printed entry in `lines` (a bare newline is left out). Afterwards the
// console goes to standard error.
struct ConsoleCapture {
    std::vector<std::string> lines;
    ConsoleCapture() {
        host::console_set_sink([this](const std::string &s) {
            if (s != "\n") lines.push_back(s);
        });
    }
    ~ConsoleCapture() { host::console_clear_sink(); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
};

// True when a line the TA printed since the last take_console() contains
// `text`; the lines are taken (cleared).
bool logged(const std::string &text);

// ---- tag sets ----

// A parameter set built in the test with the TA's tag library. Every add is
// expected to succeed (km_add_tag answers 1). The set and its parameters are
// freed with the object.
class TagSet {
public:
    TagSet();  // starts the TA: the library allocates on its heap
    STACK_OF(KM_PARAM) *get() const { return s_.get(); }
    TagSet &u32(uint32_t tag, uint32_t v);
    TagSet &u64(uint32_t tag, uint64_t v);
    TagSet &flag(uint32_t tag, uint8_t v = 1);
    TagSet &bytes(uint32_t tag, const kmc::Bytes &v);
    TagSet &text(uint32_t tag, const std::string &v);
    // Appends a parameter as it may arrive decoded, past km_add_tag's refusal
    // of repeats and odd values: the tag with an integer and/or bytes.
    TagSet &raw(uint32_t tag, std::optional<uint32_t> i, std::optional<std::string> b);

private:
    km::ParamSetPtr s_;
};

// ---- requests ----

// The in-process TA's answer to r. A request that gets no decodable answer
// fails the test and reads as an answer with err 1.
kmc::Response call(const kmc::Request &r);
// The answer of the TA behind `c` to r, likewise.
kmc::Response call(kmc::Client &c, const kmc::Request &r);
// The err of that answer.
int64_t err_of(const kmc::Request &r);
// A client of a fresh km-host process with the test root key (its console
// goes to /dev/null).
kmc::Client km_host_client();
// The bytes of the answer's first parameter `tag`; empty when there is none
// or it holds no bytes.
kmc::Bytes param_bytes(const kmc::Response &a, uint32_t tag);

// ---- allocation failures ----

// TEE heap bytes in use, without the log lines kept for the current command.
size_t heap_in_use();

// Answers `frame` once cleanly, counting the TEE heap's allocations, then
// once with an allocation failure at each of those steps; `seen` gets the
// step and that run's answer (none when no answer decodes). The client's
// codec shares the heap: the caller makes the frame before, and each answer
// is read after, the failure window. Returns the number of steps.
uint64_t each_allocation_failure(const kmc::Bytes &frame,
                                 const std::function<void(uint64_t step, const std::optional<kmc::Response> &)> &seen);

// While it lives, what is allocated is never reported by the leak checker of
// the sanitizer build: for paths that leak on purpose. Does nothing in other
// builds.
struct LeaksIgnored {
    LeaksIgnored();
    ~LeaksIgnored();
    LeaksIgnored(const LeaksIgnored &) = delete;
    LeaksIgnored &operator=(const LeaksIgnored &) = delete;
};

// A test on a configured TA (configure() with its defaults).
struct ConfiguredTest : ::testing::Test {
    void SetUp() override { ASSERT_EQ(configure(), 0); }
    static kmc::Response call(const kmc::Request &r) { return testing_ta::call(r); }
};

}  // namespace testing_ta
