// The load-time self-test: km-host's start-up line, and its failure lines and
// exit status 1 before any request is served, each checked in a km-host
// process with its console captured; the approved flag in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/kmclient.h"
#include "fips/fips_manager.h"
#include "platform/host/host_control.h"
#include "tests/support/ext_tools.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

const std::string kInfo = "[vornkeep:Ciphora] <INFO> ";
const std::string kError = "[vornkeep:Ciphora] <ERROR> ";

struct KmHostRun {
    int status;
    std::vector<std::string> lines;  // the console, line by line
    bool answered;                   // a request got an answer
};

// Starts km-host (or km-host-seams) with the settings, sends one request (an
// unknown command) and collects the exit status and the console.
KmHostRun km_host(const std::vector<std::pair<std::string, std::string>> &env,
                  const std::string &path = testing_ta::km_host_path()) {
    std::string err = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fips_selftest_" +
                      std::to_string(getpid()) + ".err";
    KmHostRun r;
    {
        kmc::ProcessTransport t(path, env, err);
        kmc::Request q;
        q.cmd = 20;
        // A host that stopped at start may be gone before the request is
        // written: that write fails, and nothing is answered.
        try {
            t.send_raw(kmc::make_frame(kmc::encode_request(q)));
            r.answered = !t.read_raw(8).empty();
        } catch (const std::runtime_error &) {
            r.answered = false;
        }
        r.status = t.finish();
    }
    std::ifstream f(err);
    std::string line;
    while (std::getline(f, line)) r.lines.push_back(line);
    std::remove(err.c_str());
    return r;
}

std::string post_failed(int code) {
    return kError + "POST failed (0) reason (" + std::to_string(code) +
           "), invoking exit(EXIT_FAILURE) : [0] Ciphora 2.1";
}

TEST(SelfTest, CleanStartPrintsTheApprovedModeLineFirst) {
    KmHostRun r = km_host({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.answered);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], kInfo + "Ciphora 2.1 is in FIPS approved mode");
    for (size_t k = 1; k < r.lines.size(); k++) EXPECT_EQ(r.lines[k].find("Ciphora]"), std::string::npos) << r.lines[k];
}

TEST(SelfTest, AFlippedVectorStopsKmHostWithItsLine) {
    struct Case {
        const char *fault;
        const char *line;
    };
    const Case cases[] = {
        {"aes", "AES Selftest failed."},     {"aes_gcm", "AES GCM Selftest failed."}, {"sha1", "SHA1 Selftest failed."},
        {"hmac", "HMAC Selftest failed."},   {"cmac", "CMAC Selftest failed."},       {"rsa", "RSA Selftest failed."},
        {"dsa", "DSA Selftest failed."},     {"ecdsa", "ECDSA Selftest failed."},     {"kbkdf", "KBKDF Selftest failed."},
        {"pairwise_ec", "ECDSA Selftest failed."}, {"pairwise_dsa", "DSA Selftest failed."},
    };
    for (const Case &c : cases) {
        KmHostRun r = km_host({{"KMHOST_FIPS_FAULT", c.fault}}, testing_ta::km_host_seams_path());
        EXPECT_EQ(r.status, 1) << c.fault;
        EXPECT_FALSE(r.answered) << c.fault;
        // The test's line, the runner's verdict, at most the oldest queued
        // library error, and the last line; nothing else.
        ASSERT_GE(r.lines.size(), 3u) << c.fault;
        ASSERT_LE(r.lines.size(), 4u) << c.fault;
        EXPECT_EQ(r.lines[0], kError + c.line) << c.fault;
        EXPECT_EQ(r.lines[1], kError + "Algorithm Self-test Failed.") << c.fault;
        if (r.lines.size() == 4) {
            EXPECT_EQ(r.lines[2].rfind(kError + "error:", 0), 0u) << r.lines[2];
        }
        EXPECT_EQ(r.lines.back(), post_failed(-2)) << c.fault;
    }
}

TEST(SelfTest, OnlyTheTestHostReadsFaults) {
    for (const char *fault : {"hmac", "pairwise_ec"}) {
        KmHostRun r = km_host({{"KMHOST_FIPS_FAULT", fault}});
        EXPECT_EQ(r.status, 0) << fault;
        EXPECT_TRUE(r.answered) << fault;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0], kInfo + "Ciphora 2.1 is in FIPS approved mode");
    }
    // The product host carries none of the seams; the test host does.
    std::string syms;
    ASSERT_EQ(ext::run("nm '" + testing_ta::km_host_path() + "'", &syms), 0);
    EXPECT_EQ(syms.find("fips_test_"), std::string::npos);
    ASSERT_EQ(ext::run("nm '" + testing_ta::km_host_seams_path() + "'", &syms), 0);
    EXPECT_NE(syms.find("fips_test_set_faults"), std::string::npos);
}

// The DRBG step: a stuck entropy source (the scripted TEE generator repeats
// one 20-byte block) or a failing DRBG health test stops the start with the
// DRBG's line, the oldest queued error and reason -1.
TEST(SelfTest, ADrbgThatCannotStartStopsKmHost) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string path, cause;
    };
    const Case cases[] = {
        {{{"KMHOST_TEE_RANDOM", "000102030405060708090a0b0c0d0e0f10111213"}}, testing_ta::km_host_path(),
         "error:2100006c:FIPS routines:OPENSSL_internal:ENTROPY_SOURCE_STUCK"},
        {{{"KMHOST_FIPS_FAULT", "drbg_row"}}, testing_ta::km_host_seams_path(),
         "error:2100007a:FIPS routines:OPENSSL_internal:NOPR_TEST1_FAILURE"},
    };
    for (const Case &c : cases) {
        KmHostRun r = km_host(c.env, c.path);
        EXPECT_EQ(r.status, 1) << c.cause;
        EXPECT_FALSE(r.answered) << c.cause;
        EXPECT_EQ(r.lines, (std::vector<std::string>{kError + "Entropy Initialization Failed : Ciphora 2.1",
                                                     kError + c.cause, post_failed(-1)}));
    }
}

TEST(SelfTest, ALocaleThatCannotBeSetStopsKmHost) {
    KmHostRun r = km_host({{"KMHOST_FAIL", "setlocale"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.lines, std::vector<std::string>{post_failed(-4)});
}

TEST(SelfTest, ApprovedFlagIsSetByASuccessfulRun) {
    host::console_set_sink([](const std::string &) {});
    EXPECT_EQ(fips_approved_mode(), 0);
    fips_power_on_selftest();
    EXPECT_EQ(fips_approved_mode(), 1);
    EXPECT_STREQ(fips_module_version(), "Ciphora 2.1");
    host::console_clear_sink();
}

}  // namespace
