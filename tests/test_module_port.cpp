// The crypto module's port onto the TEE and its console line: name and
// message cutting, time, the time vector, abort, the error-queue printer and
// the host's scripted TEE generator.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "fips/fips_err.h"
#include "fips/fips_log.h"
#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "seagrass_porting_files/port.h"
#include "tests/support/ext_tools.h"

namespace {

// Collects what the TA prints; each printf is one entry.
struct Console {
    // The logger prints a line and its newline with separate calls, so message k lands at index 2k
    // and its newline at 2k + 1. The tests index this vector on that basis.
    std::vector<std::string> out;
    Console() {
        // The sink captures this object's address, so a Console must not be copied or moved while
        // it is registered. The destructor clears the sink before the vector goes away.
        host::console_set_sink([this](const std::string &s) { out.push_back(s); });
    }
    ~Console() { host::console_clear_sink(); }
    std::string text() const {
        std::string t;
        for (const auto &s : out) t += s;
        return t;
    }
};

TEST(ModuleLog, PrefixCutsTheNameAt31Characters) {
    struct Case {
        std::string name;
        int level;
        std::string prefix;
    };
    // The lengths straddle the limit: n31 just fits, n32 loses one character, and n40 is 31 c's
    // followed by ten d's, so the cut falls exactly where the letter changes.
    const std::string n31(31, 'a'), n32(32, 'b'), n40 = std::string(31, 'c') + "dddddddddd";
    const Case cases[] = {
        {"vornkeep", FIPS_LOG_ERROR, "[vornkeep:Ciphora] <ERROR> "},
        {"vornkeep", FIPS_LOG_INFO, "[vornkeep:Ciphora] <INFO> "},
        {"", FIPS_LOG_ERROR, "[:Ciphora] <ERROR> "},
        {n31, FIPS_LOG_INFO, "[" + n31 + ":Ciphora] <INFO> "},
        {n32, FIPS_LOG_ERROR, "[" + n32.substr(0, 31) + ":Ciphora] <ERROR> "},
        {n40, FIPS_LOG_ERROR, "[" + std::string(31, 'c') + ":Ciphora] <ERROR> "},
    };
    for (const auto &c : cases) {
        Console con;
        // Zero means the name has not been measured yet. It is reset for each case because a
        // length left from the previous name would be reused.
        uint32_t len = 0;
        fips_log_named(c.name.c_str(), &len, c.level, "msg %d", 7);
        ASSERT_EQ(con.out.size(), 2u) << c.name;
        EXPECT_EQ(con.out[0], c.prefix + "msg 7") << c.name;
        EXPECT_EQ(con.out[1], "\n");
        // The stored length counts the terminator and stops at 32: "vornkeep" gives 9, the empty
        // name 1, and both 31 and 32 characters give 32.
        EXPECT_EQ(len, std::min<uint32_t>(static_cast<uint32_t>(c.name.size()) + 1, 32)) << c.name;
    }
}

TEST(ModuleLog, NameLengthIsComputedOnceAndTheNameIsNeverAFormat) {
    Console con;
    fips_log(FIPS_LOG_ERROR, "Entropy Initialization Failed : %s", "Ciphora 2.1");
    fips_log(FIPS_LOG_INFO, "%s is in FIPS approved mode", "Ciphora 2.1");
    // Both calls go through the shared length, which holds eight letters plus the terminator.
    EXPECT_EQ(fips_log_name_len, 9u);
    EXPECT_EQ(con.text(),
              "[vornkeep:Ciphora] <ERROR> Entropy Initialization Failed : Ciphora 2.1\n"
              "[vornkeep:Ciphora] <INFO> Ciphora 2.1 is in FIPS approved mode\n");

    // A cached length is kept even for another name.
    uint32_t len = 0;
    // This name has eight characters, so len becomes 9. The next name is then cut to eight
    // characters as well, "a much l", although it is longer. The conversion characters must come
    // out literally.
    fips_log_named("ab%s%n%x", &len, FIPS_LOG_INFO, "x");
    fips_log_named("a much longer name", &len, FIPS_LOG_INFO, "y");
    EXPECT_EQ(con.out[4], "[ab%s%n%x:Ciphora] <INFO> x");
    EXPECT_EQ(con.out[6], "[a much l:Ciphora] <INFO> y");
}

TEST(ModuleLog, LongMessageIsCutInsideTheBuffer) {
    Console con;
    std::string msg(600, 'm');
    // The fill pattern ensures that the terminator checked at index 511 was written by this call
    // and not left from an earlier one.
    std::memset(fips_log_buffer, 0x55, sizeof fips_log_buffer);
    fips_log(FIPS_LOG_ERROR, "%s", msg.c_str());
    std::string prefix = "[vornkeep:Ciphora] <ERROR> ";
    ASSERT_EQ(con.out.size(), 2u);
    // The prefix takes 27 characters, so 484 of the 600 m's fit in front of the terminator. The
    // newline is printed separately and therefore survives the cut.
    EXPECT_EQ(con.out[0], prefix + msg.substr(0, 511 - prefix.size()));
    EXPECT_EQ(fips_log_buffer[511], '\0');
    EXPECT_EQ(con.out[1], "\n");
}

TEST(ModuleLog, ErrorQueuePrinterPrintsEveryEntryOldestFirst) {
    // The queue belongs to the thread, so entries left by earlier tests would change the count
    // below.
    ERR_clear_error();
    FIPS_PUT_ERROR(FIPS_R_DRBG_STUCK);
    FIPS_PUT_ERROR(FIPS_R_GENERATE_ERROR);
    Console con;
    // A callback result of 1 tells the library to go on with the next entry; zero or less would
    // stop the printing early.
    EXPECT_EQ(fips_err_print_cb("line", 4, nullptr), 1);
    EXPECT_EQ(fips_err_print_queue(), 1);
    // Five messages with a newline each: the direct callback line, two heading lines and the two
    // queued errors.
    ASSERT_EQ(con.out.size(), 10u);
    EXPECT_EQ(con.out[0], "[vornkeep:Ciphora] <ERROR> line");
    EXPECT_EQ(con.out[2], "[vornkeep:Ciphora] <ERROR> All the errors in the current thread's error queue,");
    EXPECT_EQ(con.out[4], "[vornkeep:Ciphora] <ERROR> from the least recent to the most recent error:");
    // The library's line carries the packed code: library 33, the reason.
    EXPECT_NE(con.out[6].find(":21000068:"), std::string::npos) << con.out[6];
    // Hex 73 is the reason put second, so finding it after hex 68 shows the order.
    EXPECT_NE(con.out[8].find(":21000073:"), std::string::npos) << con.out[8];
    // Printing takes the entries off the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_STREQ(fips_reason_string(FIPS_R_DRBG_STUCK), "DRBG_STUCK");
    EXPECT_STREQ(fips_reason_string(FIPS_R_UNSUPPORTED_DRBG_TYPE), "UNSUPPORTED_DRBG_TYPE");
    EXPECT_EQ(fips_reason_string(118), nullptr);
}

TEST(ModulePort, TimeReadsTheTeeClock) {
    host::clock_set_ms(1700000123456ull);
    uint64_t stored = 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(port_time(nullptr), 1700000123u);
    EXPECT_EQ(port_time(&stored), 1700000123u);
    EXPECT_EQ(stored, 1700000123u);
    // The library's own time conversions read it too: 2023-11-14 22:15:23.
    bssl::UniquePtr<ASN1_TIME> now(X509_gmtime_adj(nullptr, 0));
    ASSERT_TRUE(now);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(now.get())),
                          static_cast<size_t>(ASN1_STRING_length(now.get()))),
              "231114221523Z");
    host::clock_clear();
}

// The library's archive leaves time, abort and random bytes to the port and
// the module: it calls none of the C library's.
TEST(ModulePort, TheLibraryCallsThePortsTimeAndAbort) {
    std::string syms;
    ASSERT_EQ(ext::run("nm --undefined-only '" KM_BORINGSSL_ARCHIVE "'", &syms), 0);
    std::set<std::string> undefined;
    for (const std::string &line : ext::lines_of(syms)) {
        size_t u = line.find(" U ");
        if (u != std::string::npos) undefined.insert(line.substr(u + 3));
    }
    for (const char *name : {"time", "abort", "getrandom", "getentropy", "syscall"})
        EXPECT_EQ(undefined.count(name), 0u) << name;
    // What it calls instead, and its random entry point, which the module
    // serves.
    for (const char *name : {"port_time", "port_abort", "RAND_bytes_with_additional_data"})
        EXPECT_EQ(undefined.count(name), 1u) << name;
}

// The first call in the process fills the vector; later calls advance it.
TEST(ModulePort, TimeVectorFirstCallThenIncrements) {
    host::clock_set_ms(0x01020304ull * 1000 + 567);
    port_time_vector(nullptr, &drbg_time_counter);  // no block: not the first call
    uint32_t counter = 0;
    port_time_vector(drbg_time_vector, &counter);
    // The seconds 0x01020304 come first in little-endian order, then the 567 ms as 567000
    // microseconds, hex 8a6d8, also little-endian. The last eight bytes are zero.
    const uint8_t first[16] = {0x04, 0x03, 0x02, 0x01, 0xd8, 0xa6, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(drbg_time_vector, first, 16), 0);
    EXPECT_EQ(counter, 1u);

    struct Case {
        std::vector<uint8_t> tail, want;  // the last bytes before and after
    };
    // The block counts as a big-endian number: the last byte goes up by one and a carry moves
    // towards the front, so 00 ff ff becomes 01 00 00.
    const Case cases[] = {
        {{0x00, 0xff, 0xff}, {0x01, 0x00, 0x00}},
        {{0x12, 0x34, 0x56}, {0x12, 0x34, 0x57}},
        {{0x7f, 0xff}, {0x80, 0x00}},
    };
    for (const auto &c : cases) {
        uint8_t block[16];
        // The filler in front of the tail must stay as it is, which shows that the carry stops
        // where it should.
        std::memset(block, 0xA5, sizeof block);
        std::memcpy(block + 16 - c.tail.size(), c.tail.data(), c.tail.size());
        port_time_vector(block, &counter);
        for (size_t k = 0; k < 16 - c.want.size(); k++) EXPECT_EQ(block[k], 0xA5);
        EXPECT_EQ(std::memcmp(block + 16 - c.want.size(), c.want.data(), c.want.size()), 0);
    }
    // With all 16 bytes at ff the carry runs off the front and the block wraps to zero.
    uint8_t ones[16];
    std::memset(ones, 0xff, sizeof ones);
    port_time_vector(ones, &counter);
    for (uint8_t b : ones) EXPECT_EQ(b, 0);
    port_time_vector(nullptr, &counter);
    EXPECT_EQ(counter, 1u);
    host::clock_clear();
}

TEST(ModulePort, AbortPanicsWithCodeZeroAtLineNine) {
    struct Panicked {
        uint32_t code;
        std::string file;
        int line;
    };
    // Throwing from the hook is how the test gets control back out of port_abort, together with
    // the values it was given.
    host::panic_set_hook([](uint32_t code, const char *file, int line) { throw Panicked{code, file, line}; });
    try {
        port_abort();
        ADD_FAILURE() << "port_abort returned";
    } catch (const Panicked &p) {
        EXPECT_EQ(p.code, 0u);
        EXPECT_EQ(p.file, "seagrass_porting_files/abort");
        EXPECT_EQ(p.line, 9);
    }
    // Without this a later panic would throw a type that no other test catches.
    host::panic_set_hook(nullptr);
}

TEST(ModulePort, HeapIsZeroFilledAndTeeRandomFollowsTheScript) {
    auto *p = static_cast<uint8_t *>(port_malloc(64));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 64; k++) EXPECT_EQ(p[k], 0);
    // The zero fill must also hold for the 64 bytes gained by growing the block, so all 128 are
    // checked.
    p = static_cast<uint8_t *>(port_realloc(p, 128));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 128; k++) EXPECT_EQ(p[k], 0);
    port_free(p);

    // The script is hex with the space ignored. Its three bytes repeat for as long as a draw needs
    // them.
    host::settings_override("tee_random", std::string("0102 03"));
    uint64_t served = host::tee_random_served();
    uint8_t buf[7];
    port_tee_random(buf, sizeof buf);
    const uint8_t want[7] = {1, 2, 3, 1, 2, 3, 1};
    EXPECT_EQ(std::memcmp(buf, want, 7), 0);
    port_tee_random(buf, 2);  // continues where the last draw stopped
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1], 3);
    // Seven bytes and then two were drawn, and the counter adds up bytes, not calls.
    EXPECT_EQ(host::tee_random_served(), served + 9);

    // Two equal 32-byte draws from a working generator are practically impossible, so a match
    // would mean that the script is still in use.
    host::settings_override("tee_random", std::string("real"));
    uint8_t a[32] = {0}, b[32] = {0};
    port_tee_random(a, sizeof a);
    port_tee_random(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    host::settings_override("tee_random", std::nullopt);
}

}  // namespace
