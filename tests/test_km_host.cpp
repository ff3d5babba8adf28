// km-host as a process: frames on standard input and output, its exit status
// and its settings.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/kmclient.h"
#include "client/kmcommands.h"
#include "core/km_commands.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;

namespace {

// The process id keeps test programs that run at the same time apart. Tests within one program
// share names such as "stderr", so each removes its file when it ends.
std::string temp_path(const std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/km_host_test_" + std::to_string(getpid()) + "_" + name;
}

// A file that is missing or empty gives an empty string, so a check that some text is present
// fails on it, while a check that text is absent passes.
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

// One process serves the whole test, so each later answer also shows that the frames before it did
// not end the session.
TEST(KmHost, ServesFramesUntilEndOfInput) {
    std::string err = temp_path("stderr");
    // The client shares ownership of the transport, and the test keeps its own pointer to send
    // hand-made frames and collect the exit status on the same process.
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
    // The same request goes out again through the client just below and gets a normal answer, so
    // the zero bytes here come from the second argument to make_frame and not from the request.
    EXPECT_EQ(t->roundtrip(kmc::make_frame(kmc::encode_request(req(6)), 1)), Bytes(8, 0));
    a = c.call(req(6));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -38);
    // The exit status is collected before the log is read, so the log holds all that the process
    // wrote.
    EXPECT_EQ(t->finish(), 0);
    std::string log = slurp(err);
    EXPECT_NE(log.find("keymaster [WRN] (TA_OpenSessionEntryPoint:"), std::string::npos);
    EXPECT_NE(log.find("Start RIDEV keymaster version 2.1.34"), std::string::npos);
    std::remove(err.c_str());
}

TEST(KmHost, OversizedHeaderStopsWithStatus2) {
    std::string err = temp_path("stderr");
    kmc::ProcessTransport t(testing_ta::km_host_path(), {}, err);
    // The first four bytes are the length, least significant first: 0x00019001 is 65536 + 36864 +
    // 1 = 102401, one more than the limit.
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
    // The header announces 0x10 = 16 bytes but a single byte follows, so the input ends inside the
    // frame.
    t.send_raw(Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0x30});
    EXPECT_EQ(t.finish(), 2);
}

TEST(KmHost, RefusedClientEndsWithoutServing) {
    std::string err = temp_path("stderr");
    kmc::ProcessTransport t(testing_ta::km_host_path(),
                            {{"KMHOST_CLIENT_UUID", "11111111-2222-3333-4444-555555555555"}}, err);
    // No frame is sent, so status 3 comes from opening the session alone. The start line in the
    // log shows that the TA was already running when it refused the client.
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
    kmc::ProcessTransport admitted(testing_ta::km_host_path(), {{"KMHOST_CONFIG", conf}, {"KMHOST_CLIENT_LOGIN", "4"}},
                                   "/dev/null");
    kmc::Client c(std::shared_ptr<kmc::Transport>(&admitted, [](kmc::Transport *) {}));
    auto a = c.call(req(6));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->err, -38);
    EXPECT_EQ(admitted.finish(), 0);
    std::remove(conf.c_str());
}

// km-host checks its root key before it serves anything and stops with
// status 4 and one line saying why when the key is unusable.
TEST(KmHost, UnusableRootKeyStopsWithStatus4) {
    ext::TempDir tmp;
    const std::string hex = std::string(64, 'a');
    // Writes a key file and returns its path, so the table below can create files in place. chmod
    // sets the exact mode, since the umask does not apply to it.
    auto file = [&](const std::string &name, const std::string &content, mode_t mode) {
        std::string path = tmp.path(name);
        ext::write_file(path, Bytes(content.begin(), content.end()));
        chmod(path.c_str(), mode);
        return path;
    };
    mkdir(tmp.path("dir").c_str(), 0700);
    ASSERT_EQ(symlink(tmp.path("missing").c_str(), tmp.path("dangling").c_str()), 0);
    // A state directory whose key file a stopped first run left empty.
    mkdir(tmp.path("state").c_str(), 0700);
    mkdir(tmp.path("state/km-host").c_str(), 0700);
    file("state/km-host/root_key", "", 0600);
    using Env = std::vector<std::pair<std::string, std::string>>;
    // One unusable key: the environment that selects it and a part of the reason that km-host must
    // print.
    struct Case {
        const char *name;
        Env env;
        const char *text;
    };
    // The file() calls run while the array is built, so every key file exists before the first
    // process starts. The 62-digit setting is one byte short of a 32-byte key, and "not hex" has
    // the right length but wrong digits.
    const Case cases[] = {
        {"malformed setting", {{"KMHOST_ROOT_KEY", "not a key"}}, "root_key setting"},
        {"short setting", {{"KMHOST_ROOT_KEY", std::string(62, 'a')}}, "root_key setting"},
        {"directory", {{"KMHOST_ROOT_KEY_FILE", tmp.path("dir")}}, "not a regular file"},
        {"missing file", {{"KMHOST_ROOT_KEY_FILE", tmp.path("missing")}}, "No such file"},
        {"dangling link", {{"KMHOST_ROOT_KEY_FILE", tmp.path("dangling")}}, "No such file"},
        {"empty file", {{"KMHOST_ROOT_KEY_FILE", file("empty", "", 0600)}}, "holds 0 bytes"},
        {"short file", {{"KMHOST_ROOT_KEY_FILE", file("short", "0123456789", 0600)}}, "holds 10 bytes"},
        {"not hex", {{"KMHOST_ROOT_KEY_FILE", file("nothex", std::string(64, 'g'), 0600)}}, "holds 64 bytes"},
        {"long file", {{"KMHOST_ROOT_KEY_FILE", file("long", std::string(1000, 'a'), 0600)}}, "holds 1000 bytes"},
        {"readable by others", {{"KMHOST_ROOT_KEY_FILE", file("o644", hex, 0644)}}, "mode 0644"},
        {"writable by the group", {{"KMHOST_ROOT_KEY_FILE", file("o620", hex, 0620)}}, "mode 0620"},
        {"empty state file", {{"XDG_STATE_HOME", tmp.path("state")}}, "holds 0 bytes"},
    };
    for (const auto &c : cases) {
        std::string err = tmp.path("stderr");
        kmc::ProcessTransport t(testing_ta::km_host_path(), c.env, err);
        EXPECT_EQ(t.finish(), 4) << c.name;
        std::string log = slurp(err);
        // This also guards the absence check below, which an empty log would pass.
        EXPECT_NE(log.find("km-host: the root key is unusable: "), std::string::npos) << c.name << ": " << log;
        EXPECT_NE(log.find(c.text), std::string::npos) << c.name << ": " << log;
        // Nothing of the TA ran.
        EXPECT_EQ(log.find("Start RIDEV keymaster"), std::string::npos) << c.name;
    }
    // Root can read a file whatever its mode, so the case is left out there. Mode 0200 gives
    // nothing to group or others but denies the owner reading.
    if (geteuid() != 0) {
        std::string err = tmp.path("stderr");
        kmc::ProcessTransport t(testing_ta::km_host_path(), {{"KMHOST_ROOT_KEY_FILE", file("unreadable", hex, 0200)}},
                                err);
        EXPECT_EQ(t.finish(), 4);
        EXPECT_NE(slurp(err).find("Permission denied"), std::string::npos);
    }
    // A key file of its owner alone, raw or hex with a newline, is used.
    std::string raw(32, '\x01');
    // The hex file has 64 digits and a newline, 65 bytes; the raw one has 32. Mode 0400 shows that
    // the owner needs no write permission.
    for (const std::string &path : {file("good_hex", hex + "\n", 0600), file("good_raw", raw, 0400)}) {
        kmc::ProcessTransport t(testing_ta::km_host_path(), {{"KMHOST_ROOT_KEY_FILE", path}}, "/dev/null");
        kmc::Client c(std::shared_ptr<kmc::Transport>(&t, [](kmc::Transport *) {}));
        auto a = c.call(req(6));
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->err, -38);
        EXPECT_EQ(t.finish(), 0) << path;
    }
}

// The first run writes the state file under a temporary name, mode 0600,
// and leaves only the key file behind.
TEST(KmHost, FirstRunCreatesThePrivateStateFile) {
    ext::TempDir tmp;
    // The test does not create "st", so km-host has to make the directories as well as the key
    // file.
    kmc::ProcessTransport t(testing_ta::km_host_path(), {{"XDG_STATE_HOME", tmp.path("st")}}, "/dev/null");
    EXPECT_EQ(t.finish(), 0);
    struct stat st;
    ASSERT_EQ(stat(tmp.path("st/km-host/root_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is stored as 32 raw bytes, not as 64 hex digits.
    EXPECT_EQ(st.st_size, 32);
    std::string out;
    // The -A option lists dot files too, so a temporary file left under a hidden name would show
    // up.
    ext::run("ls -A '" + tmp.path("st/km-host") + "'", &out);
    EXPECT_EQ(out, "root_key\n");
    // The next run uses it.
    kmc::ProcessTransport again(testing_ta::km_host_path(), {{"XDG_STATE_HOME", tmp.path("st")}}, "/dev/null");
    EXPECT_EQ(again.finish(), 0);
}

// The memory a whole session takes: RSA-4096 keys generated and imported,
// then the operation table filled with 33 live signing operations on them,
// each with input held. km-host's peak resident set stays below 16 MiB.
TEST(KmHost, PeakResidentMemoryOfAFullSessionStaysBelow16MiB) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's shadow memory is not the TA's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory is not the TA's";
#endif
#endif
    std::string err = temp_path("rss_stderr");
    auto t = std::make_shared<kmc::ProcessTransport>(testing_ta::km_host_path(),
                                                     std::vector<std::pair<std::string, std::string>>{}, err);
    kmc::Client c(t);
    auto call = [&c](const kmc::Request &r) {
        auto a = c.call(r);
        EXPECT_TRUE(a && a->err == 0) << (a ? a->err : 1);
        return a ? *a : kmc::Response{};
    };
    call(kmc::configure_request(140000, 202612));
    namespace tag = kmc::tag;
    using kmc::Param;
    std::vector<Bytes> blobs;
    for (int k = 0; k < 2; k++) {
        kmc::ParamSet p = key_params::rsa(4096, {kmc::SIGN}, {kmc::PAD_RSA_PKCS1_SIGN})
                              .set(Param::u64(tag::RSA_PUBLIC_EXPONENT, k == 0 ? 65537 : 3));
        blobs.push_back(call(kmc::generate_request(p)).bin1.value_or(Bytes{}));
    }
    const Bytes input(4096, 0x5a);
    for (int k = 0; k < 33; k++) {
        auto b = call(kmc::begin_request(
            kmc::SIGN, blobs[k % 2],
            {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN),
             Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)}));
        ASSERT_TRUE(b.long0);
        call(kmc::update_request(*b.long0, input));
    }
    EXPECT_EQ(t->finish(), 0);
    struct rusage ru;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 16 * 1024) << "peak resident set in KiB";
    RecordProperty("peak_resident_kib", std::to_string(ru.ru_maxrss));
}
