// The load-time self-test: km-host's start-up line, and its failure lines and
// exit status 1 before any request is served, each checked in a km-host
// process with its console captured; the approved flag in this process.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <map>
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
    // clang-format off
    const Case cases[] = {
        {"aes", "AES Selftest failed."},     {"aes_gcm", "AES GCM Selftest failed."}, {"sha1", "SHA1 Selftest failed."},
        {"hmac", "HMAC Selftest failed."},   {"cmac", "CMAC Selftest failed."},       {"rsa", "RSA Selftest failed."},
        {"dsa", "DSA Selftest failed."},     {"ecdsa", "ECDSA Selftest failed."},     {"kbkdf", "KBKDF Selftest failed."},
        {"pairwise_ec", "ECDSA Selftest failed."}, {"pairwise_dsa", "DSA Selftest failed."},
    };
    // clang-format on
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
    // clang-format off
    const Case cases[] = {
        {{{"KMHOST_TEE_RANDOM", "000102030405060708090a0b0c0d0e0f10111213"}}, testing_ta::km_host_path(),
         "error:2100006c:FIPS routines:OPENSSL_internal:ENTROPY_SOURCE_STUCK"},
        {{{"KMHOST_FIPS_FAULT", "drbg_row"}}, testing_ta::km_host_seams_path(),
         "error:2100007a:FIPS routines:OPENSSL_internal:NOPR_TEST1_FAILURE"},
    };
    // clang-format on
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

// The section headers of an executable, by name: file offset, address, size.
struct Section {
    uint64_t offset = 0, addr = 0, size = 0;
};

std::map<std::string, Section> sections_of(const Bytes &elf) {
    std::map<std::string, Section> out;
    Elf64_Ehdr eh;
    if (elf.size() < sizeof eh) return out;
    std::memcpy(&eh, elf.data(), sizeof eh);
    auto shdr = [&](size_t k) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + k * eh.e_shentsize, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = shdr(eh.e_shstrndx);
    for (size_t k = 0; k < eh.e_shnum; k++) {
        Elf64_Shdr sh = shdr(k);
        out[reinterpret_cast<const char *>(elf.data() + names.sh_offset + sh.sh_name)] = {sh.sh_offset, sh.sh_addr,
                                                                                          sh.sh_size};
    }
    return out;
}

// The address of a symbol of km-host (nm), or 0.
uint64_t symbol_address(const std::string &path, const std::string &name) {
    std::string out;
    if (ext::run("nm '" + path + "'", &out) != 0) return 0;
    for (const std::string &line : ext::lines_of(out)) {
        std::istringstream in(line);
        std::string addr, type, sym;
        if (in >> addr >> type >> sym && sym == name) return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

// The integrity step: a copy of km-host with one byte changed in the
// module's code (a function that runs only after the check) or read-only data
// (the library's error strings) stops at load with the step's line and
// status 1 before any request; the unchanged copy, also stripped, serves.
TEST(SelfTest, AChangedModuleStopsKmHost) {
    ext::TempDir tmp;
    Bytes elf = ext::read_file(testing_ta::km_host_path());
    auto secs = sections_of(elf);
    ASSERT_TRUE(secs.count(".fips_text") && secs.count(".fips_rodata"));
    auto file_offset = [&](const char *section, const std::string &symbol, uint64_t within) {
        const Section &s = secs[section];
        uint64_t addr = symbol_address(testing_ta::km_host_path(), symbol) + within;
        EXPECT_TRUE(addr >= s.addr && addr < s.addr + s.size) << symbol << " in " << section;
        return addr - s.addr + s.offset;
    };
    const std::vector<uint64_t> flips = {file_offset(".fips_text", "rsa_generate_key_1864", 0),
                                         file_offset(".fips_rodata", "kOpenSSLReasonStringData", 100)};
    for (uint64_t at : flips) {
        Bytes copy = elf;
        copy[at] ^= 0x01;
        std::string path = tmp.path("km-host-" + std::to_string(at));
        ext::write_file(path, copy);
        ASSERT_EQ(ext::run("chmod +x '" + path + "'"), 0);
        KmHostRun r = km_host({}, path);
        EXPECT_EQ(r.status, 1) << at;
        EXPECT_FALSE(r.answered) << at;
        EXPECT_EQ(r.lines, (std::vector<std::string>{kError + "Software Integrity Test Failed.", post_failed(-3)}))
            << at;
    }
    std::string same = tmp.path("km-host-stripped");
    ASSERT_EQ(ext::run("strip -o '" + same + "' '" + testing_ta::km_host_path() + "'"), 0);
    KmHostRun r = km_host({}, same);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.answered);

    // The seam of km-host-seams fails the same step.
    r = km_host({{"KMHOST_FIPS_FAULT", "integrity"}}, testing_ta::km_host_seams_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{kError + "Software Integrity Test Failed.", post_failed(-3)}));
}

// The build step that writes the expected MAC refuses an executable whose
// module bytes relocations would change at load: text relocations, or a
// dynamic relocation inside the module's code.
TEST(SelfTest, TheMacStepRefusesRelocatedModuleBytes) {
    ext::TempDir tmp;
    const std::string tool = std::string(KM_TEST_PY_DIR) + "/../../scripts/fips_mac.py";
    Bytes elf = ext::read_file(testing_ta::km_host_path());
    auto secs = sections_of(elf);
    ASSERT_TRUE(secs.count(".dynamic") && secs.count(".rela.dyn") && secs.count(".fips_text"));
    auto step = [&](const Bytes &file, const char *name) {
        std::string path = tmp.path(name), out;
        ext::write_file(path, file);
        int status = ext::run("/usr/bin/python3 '" + tool + "' '" + path + "'", &out);
        return std::make_pair(status, out);
    };
    EXPECT_EQ(step(elf, "unchanged").first, 0);

    // DT_TEXTREL in place of the first empty entry of the dynamic section.
    Bytes textrel = elf;
    const Section &dyn = secs[".dynamic"];
    bool put = false;
    for (uint64_t k = 0; k + sizeof(Elf64_Dyn) <= dyn.size && !put; k += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, textrel.data() + dyn.offset + k, sizeof d);
        if (d.d_tag != DT_NULL) continue;
        d.d_tag = DT_TEXTREL;
        std::memcpy(textrel.data() + dyn.offset + k, &d, sizeof d);
        put = true;
    }
    ASSERT_TRUE(put);
    auto [st1, out1] = step(textrel, "textrel");
    EXPECT_NE(st1, 0);
    EXPECT_NE(out1.find("text relocations"), std::string::npos) << out1;

    // The first dynamic relocation moved into the module's code.
    Bytes moved = elf;
    Elf64_Rela rela;
    std::memcpy(&rela, moved.data() + secs[".rela.dyn"].offset, sizeof rela);
    rela.r_offset = secs[".fips_text"].addr + 64;
    std::memcpy(moved.data() + secs[".rela.dyn"].offset, &rela, sizeof rela);
    auto [st2, out2] = step(moved, "moved");
    EXPECT_NE(st2, 0);
    EXPECT_NE(out2.find("inside the module"), std::string::npos) << out2;
}

// The self-test runs from the initialisation array, before main reads the
// root key: a km-host whose root key is unusable still prints its start-up
// line (or its failure lines, status 1) before it stops for the key. Nothing
// else in km-host needs a constructor run, since none would have run yet.
TEST(SelfTest, RunsBeforeMain) {
    KmHostRun r = km_host({{"KMHOST_ROOT_KEY", "not hex"}});
    EXPECT_EQ(r.status, 4);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], kInfo + "Ciphora 2.1 is in FIPS approved mode");
    r = km_host({{"KMHOST_ROOT_KEY", "not hex"}, {"KMHOST_FIPS_FAULT", "hmac"}}, testing_ta::km_host_seams_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines.back(), post_failed(-2));

    std::string syms;
    ASSERT_EQ(ext::run("nm '" + testing_ta::km_host_path() + "'", &syms), 0);
    EXPECT_EQ(syms.find("_GLOBAL__sub_I"), std::string::npos) << "a static constructor in km-host";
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
