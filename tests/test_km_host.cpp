// km-host as a process: frames on standard input and output, its exit status
// and its settings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/kmclient.h"
#include "core/km_commands.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

std::string temp_path(const std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/km_host_test_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

kmc::Request req(int64_t cmd) {
    kmc::Request r;
    r.cmd = cmd;
    return r;
}

}  // namespace

TEST(KmHost, ServesFramesUntilEndOfInput) {
    std::string err = temp_path("stderr");
    auto t = std::make_shared<kmc::ProcessTransport>(testing_ta::km_host_path(),
                                                     std::vector<std::pair<std::string, std::string>>{}, err);
    kmc::Client c(t);
    auto a = c.call(req(20));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -38);
    kmc::Request gen = req(KM_CMD_GENERATE_KEY);
    gen.par = kmc::ParamSet{};
    a = c.call(gen);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -64);
    // An undecodable frame: 8 zero bytes, and the session goes on.
    EXPECT_EQ(t->roundtrip(kmc::make_frame(Bytes{0x30, 0x80})), Bytes(8, 0));
    EXPECT_EQ(t->roundtrip(kmc::make_frame(kmc::encode_request(req(6)), 1)), Bytes(8, 0));
    a = c.call(req(6));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -38);
    EXPECT_EQ(t->finish(), 0);
    std::string log = slurp(err);
    EXPECT_NE(log.find("keymaster [WRN] (TA_OpenSessionEntryPoint:"), std::string::npos);
    EXPECT_NE(log.find("Start RIDEV keymaster version 2.1.34"), std::string::npos);
    std::remove(err.c_str());
}

TEST(KmHost, OversizedHeaderStopsWithStatus2) {
    std::string err = temp_path("stderr");
    kmc::ProcessTransport t(testing_ta::km_host_path(), {}, err);
    kmc::Bytes head = {0x01, 0x90, 0x01, 0x00, 0, 0, 0, 0};  // 102401
    t.send_raw(head);
    EXPECT_EQ(t.read_raw(8), Bytes(8, 0));
    EXPECT_EQ(t.read_raw(1), Bytes{});  // nothing more
    EXPECT_EQ(t.finish(), 2);
    EXPECT_NE(slurp(err).find("km-host: frame length 102401 exceeds 102400"), std::string::npos);
    std::remove(err.c_str());
}

TEST(KmHost, TruncatedInputEndsWithStatus2) {
    kmc::ProcessTransport t(testing_ta::km_host_path(), {}, "/dev/null");
    t.send_raw(Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0x30});
    EXPECT_EQ(t.finish(), 2);
}

TEST(KmHost, RefusedClientEndsWithoutServing) {
    std::string err = temp_path("stderr");
    kmc::ProcessTransport t(testing_ta::km_host_path(),
                            {{"KMHOST_CLIENT_UUID", "11111111-2222-3333-4444-555555555555"}}, err);
    EXPECT_EQ(t.finish(), 3);
    std::string log = slurp(err);
    EXPECT_NE(log.find("Start RIDEV keymaster version 2.1.34"), std::string::npos);
    EXPECT_NE(log.find("refused the session"), std::string::npos);
    std::remove(err.c_str());
}

TEST(KmHost, SettingsComeFromTheConfigFileAndTheEnvironmentWins) {
    std::string conf = temp_path("conf");
    {
        std::ofstream f(conf);
        f << "# a comment\nclient_login = 1\n";
    }
    kmc::ProcessTransport refused(testing_ta::km_host_path(), {{"KMHOST_CONFIG", conf}}, "/dev/null");
    EXPECT_EQ(refused.finish(), 3);
    kmc::ProcessTransport admitted(testing_ta::km_host_path(),
                                   {{"KMHOST_CONFIG", conf}, {"KMHOST_CLIENT_LOGIN", "4"}}, "/dev/null");
    kmc::Client c(std::shared_ptr<kmc::Transport>(&admitted, [](kmc::Transport *) {}));
    auto a = c.call(req(6));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -38);
    EXPECT_EQ(admitted.finish(), 0);
    std::remove(conf.c_str());
}
