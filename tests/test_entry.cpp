// The request entry driven through TA_InvokeCommandEntryPoint with frames
// built by the client library's own encoder.
#include <gtest/gtest.h>

#include <regex>

#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"
#include "core/km_commands.h"
#include "core/km_log.h"
#include "tests/support/ta_fixture.h"
#include "platform/include/tee_ta_api.h"

using kmc::Bytes;
using kmc::Param;
using kmc::Request;
using testing_ta::client;
using testing_ta::console_count;
using testing_ta::console_has;
using testing_ta::err_of;
using testing_ta::roundtrip_frame;

namespace {

constexpr uint32_t kTagAlgorithm = 0x10000002u;
constexpr uint32_t kTagKeySize = 0x30000003u;
// Takes byte-string values in these tests, which makes it the tag that probes the 8192-byte limit
// on a single parameter value.
constexpr uint32_t kTagAppId = 0x90000259u;

// Sets the command and nothing else, so a test adds just the fields its case needs. Presence
// matters to the entry: a missing field and an unexpected one both draw -32.
Request req(int64_t cmd) {
    Request r;
    r.cmd = cmd;
    return r;
}

// What comes back for a frame the entry refuses to answer: a header of eight zero bytes with no
// payload behind it.
const Bytes kZeroHeader(8, 0);

}  // namespace

TEST(Entry, WrongParameterTypesLeaveBuffersUntouched) {
    Bytes in = kmc::make_frame(kmc::encode_request(req(6)));
    // 102408 is the 8-byte header plus 102400 bytes, one less than the message length refused
    // further down. The 0xAA fill makes even a single written zero show up in the comparison.
    Bytes out(102408, 0xAA);
    Bytes in_copy = in;
    // Each parameter type takes four bits, lowest first: 0x65 is an input memref followed by an
    // output memref, while 0x66 declares both as outputs. The check has to come before any use of
    // the buffers, and it reports through the return code rather than through an answer frame.
    EXPECT_EQ(testing_ta::invoke_raw(0x66, in.data(), in.size(), out.data(), out.size()), 0xFFFF0006u);
    EXPECT_EQ(in, in_copy);
    EXPECT_EQ(out, Bytes(102408, 0xAA));
    auto lines = testing_ta::take_console();
    EXPECT_TRUE(console_has(lines, "Parameter type check error"));
}

TEST(Entry, UnknownCommandsAnswerInvalidArgumentWithThePid) {
    for (int64_t cmd : {6, 7, 12, 20, 24, 25, 40, 0, -1}) {
        Request r = req(cmd);
        // A different pid per command (4241 for -1, 4282 for 40) ties each answer to its own
        // request.
        r.pid = 4242 + cmd;
        auto a = client().call(r);
        ASSERT_TRUE(a.has_value()) << cmd;
        EXPECT_EQ(a->err, -38) << cmd;
        EXPECT_EQ(a->pid, 4242 + cmd);
        // The pid is echoed but the command is not: even command 40 comes back as 0, so a client
        // cannot match answers to requests by command.
        EXPECT_EQ(a->ver, 0);
        EXPECT_EQ(a->cmd, 0);
        EXPECT_FALSE(a->has_log);
    }
}

TEST(Entry, InvalidCommandLineIsLoggedTwiceBelow25AndOnceAbove) {
    // Drops lines left by earlier tests, so that each count below covers one request.
    testing_ta::take_console();
    err_of(req(12));
    EXPECT_EQ(console_count(testing_ta::take_console(), "invalid cmd: 12"), 2u);
    err_of(req(40));
    EXPECT_EQ(console_count(testing_ta::take_console(), "invalid cmd: 40"), 1u);
}

TEST(Entry, CommandIdWiderThan32BitsIsNotDispatched) {
    Request r = req(0);
    // An empty par is enough for command 2 to pass verification. An id wrongly narrowed to 2 would
    // therefore get as far as the configuration gate and show itself by -64.
    r.par = kmc::ParamSet{};
    // Beyond the signed 32-bit range either way: as command 2 each would
    // answer -64 here.
    for (const Bytes &cmd : {kmc::der_int_content((int64_t{1} << 32) + 2), Bytes{0xff, 0x00, 0x00, 0x00, 0x02},
                             kmc::der_int_content(0x80000002ll)}) {
        // Cut to 32 bits, the first two values (2^32 + 2 and 2 - 2^32) are both exactly 2; the
        // third, 2147483650, lies just past the signed maximum of 2147483647. The range has to be
        // judged on the full integer, not on a narrowed copy.
        r.cmd_der = cmd;
        EXPECT_EQ(err_of(r), -38) << kmc::to_hex(cmd);
    }
}

TEST(Entry, Command19IsVerifiedButHasNoHandler) {
    Request r = req(KM_CMD_NO_HANDLER_19);
    r.bin0 = Bytes(1, 1);
    EXPECT_EQ(err_of(r), -38);
    // Unknown commands answer -38 as well, so this line is what shows that dispatch got to the
    // table and found slot 0x13, which is 19, empty.
    EXPECT_TRUE(console_has(testing_ta::take_console(), "swd_cb_table[0x00000013] is NULL"));
    r.bin0 = Bytes(8192, 2);
    EXPECT_EQ(err_of(r), -38);
    // Verification runs before the handler lookup, which is why an oversized bin0 answers -21 and
    // an absent one -32 instead of the -38 above. 8192 bytes is the last accepted length.
    r.bin0 = Bytes(8193, 2);
    EXPECT_EQ(err_of(r), -21);
    r.bin0.reset();
    EXPECT_EQ(err_of(r), -32);
}

TEST(Entry, UnconfiguredGate) {
    Request gen = req(KM_CMD_GENERATE_KEY);
    gen.par = kmc::ParamSet{};
    // With par present verification is satisfied, so -64 can come from the gate alone; without par
    // the answer would be -32.
    EXPECT_EQ(err_of(gen), -64);
    EXPECT_TRUE(console_has(testing_ta::take_console(), "Keymaster not configured (cmd = 2)"));
    // The CSR command runs unconfigured: it reaches its handler.
    Request csr = req(KM_CMD_GENERATE_CSR);
    csr.key = Bytes(16, 1);
    csr.par = kmc::ParamSet{};
    // Any result but -64 is accepted here, so the log line is needed to show that the handler
    // really ran.
    EXPECT_NE(err_of(csr), -64);
    EXPECT_TRUE(console_has(testing_ta::take_console(), "swd_generate_csr() returns"));
}

TEST(Entry, UnreadableFramesGetNoAnswerAndTheNextRequestIsServed) {
    Bytes good = kmc::encode_request(req(6));
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes truncated(good.begin(), good.end() - 1);
    const std::vector<Bytes> bad_frames = {
        kmc::make_frame(good, 1),                        // high word 1
        kmc::make_frame(Bytes{0x30, 0x03, 0x02, 0x01}),  // garbage
        kmc::make_frame(trailing),                       // a trailing byte
        kmc::make_frame(truncated),                      // truncated DER
        kmc::make_frame(Bytes{}),                        // empty message
        kmc::make_frame(Bytes(100, 0xff)),
    };
    for (const auto &f : bad_frames) {
        EXPECT_EQ(roundtrip_frame(f), kZeroHeader);
        // An ordinary request after each refused frame shows that the refusal leaves nothing
        // behind to disturb the next decoding.
        EXPECT_EQ(err_of(req(6)), -38);
    }
    // A length of 102401 is refused before anything is read.
    Bytes big(8, 0);
    // The first header word holds the length, low byte first: 0x01 + 0x90 * 256 + 0x01 * 65536 =
    // 102401. The second word stays zero, since a nonzero one is refused by itself.
    big[0] = 0x01;
    big[1] = 0x90;
    big[2] = 0x01;  // 0x019001 = 102401
    // The announced bytes are all supplied, so a short input cannot be the reason for the refusal.
    big.resize(8 + 102401, 0);
    EXPECT_EQ(roundtrip_frame(big), kZeroHeader);
    EXPECT_EQ(err_of(req(6)), -38);
}

TEST(Entry, MemrefsBoundWhatIsReadAndWritten) {
    Bytes frame = kmc::make_frame(kmc::encode_request(req(6)));
    Bytes out(102408, 0);
    // Input memref shorter than the frame it announces.
    EXPECT_EQ(testing_ta::invoke_raw(0x65, frame.data(), frame.size() - 1, out.data(), out.size()), 0u);
    // The call still returns 0, so the unchanged buffer is the caller's only sign that no answer
    // was produced.
    EXPECT_EQ(out, Bytes(102408, 0));
    // Output memref too small for any answer.
    Bytes small(12, 0);
    // Twelve bytes leave four after the header. The answer is dropped whole, not cut to fit, and
    // the return code is again 0.
    EXPECT_EQ(testing_ta::invoke_raw(0x65, frame.data(), frame.size(), small.data(), small.size()), 0u);
    EXPECT_EQ(small, Bytes(12, 0));
    // Exactly large enough.
    auto payload = kmc::frame_payload(roundtrip_frame(frame));
    // The roundtrip with a full-size buffer measures the payload; that length plus 8 is the
    // smallest output that has to work.
    ASSERT_TRUE(payload.has_value());
    Bytes exact(8 + payload->size(), 0);
    testing_ta::invoke_raw(0x65, frame.data(), frame.size(), exact.data(), exact.size());
    auto again = kmc::frame_payload(exact);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(kmc::decode_response(*again)->err, -38);
}

// Each row differs from a bare request by the fields its lambda sets. A field that is missing or
// not allowed gives -32, and a bad length gives -21. The TA is unconfigured, so for the gated
// commands -64 means that verification passed.
TEST(Entry, VerificationTable) {
    struct Case {
        const char *name;
        Request r;
        int64_t err;
    };
    auto with = [](int64_t cmd, auto f) {
        Request r = req(cmd);
        f(r);
        return r;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"2 with empty par passes", with(KM_CMD_GENERATE_KEY, [](Request &r) { r.par = kmc::ParamSet{}; }), -64},
        {"2 without par", with(KM_CMD_GENERATE_KEY, [](Request &) {}), -32},
        {"1 with int0", with(KM_CMD_ADD_RNG_ENTROPY, [](Request &r) { r.bin0 = Bytes(4, 1); r.set_int0(1); }), -32},
        {"1 valid", with(KM_CMD_ADD_RNG_ENTROPY, [](Request &r) { r.bin0 = Bytes(4, 1); }), -64},
        {"9 empty bin0", with(KM_CMD_UPDATE, [](Request &r) { r.set_long0(1); r.bin0 = Bytes{}; }), -64},
        {"9 bin0 97281", with(KM_CMD_UPDATE, [](Request &r) { r.set_long0(1); r.bin0 = Bytes(97281, 0); }), -21},
        {"9 without long0", with(KM_CMD_UPDATE, [](Request &r) { r.bin0 = Bytes{}; }), -32},
        // Passes verification; the unwrap refuses what is not a wrapped object.
        {"18 bin0 32768", with(KM_CMD_INSTALL_GAK, [](Request &r) { r.set_int0(1); r.bin0 = Bytes(32768, 1); }), -908},
        {"18 bin0 32769", with(KM_CMD_INSTALL_GAK, [](Request &r) { r.set_int0(1); r.bin0 = Bytes(32769, 1); }), -21},
        {"5 int0 0 has length 1",
         with(KM_CMD_EXPORT_KEY, [](Request &r) { r.set_int0(0); r.key = Bytes(1, 1); }), -64},
        {"par value 8193",
         with(KM_CMD_GENERATE_KEY, [](Request &r) { r.par = kmc::ParamSet{Param::bytes(kTagAppId, Bytes(8193, 1))}; }),
         -21},
        {"par value 8192",
         with(KM_CMD_GENERATE_KEY, [](Request &r) { r.par = kmc::ParamSet{Param::bytes(kTagAppId, Bytes(8192, 1))}; }),
         -64},
        {"par element without a value",
         with(KM_CMD_GENERATE_KEY, [](Request &r) {
             // Only the tag is set, with neither a number nor bytes. The answer is -1000, apart
             // from the -32 and -21 used for whole fields.
             Param p;
             p.tag = kTagKeySize;
             r.par = kmc::ParamSet{p};
         }),
         -1000},
        {"3 key empty", with(KM_CMD_GET_KEY_CHARACTERISTICS, [](Request &r) { r.key = Bytes{}; }), -21},
        {"15 without par", with(KM_CMD_CONFIGURE, [](Request &r) { r.bin0 = Bytes{}; }), -32},
        {"17 all fields", with(KM_CMD_GENERATE_UAK, [](Request &r) {
             // All four fields are accepted together, and the command answers 0 although the TA is
             // not configured, so the gate does not hold it back.
             r.set_int0(1);
             r.bin0 = Bytes(1, 1);
             r.bin1 = Bytes(1, 1);
             r.key = Bytes(1, 1);
         }), 0},
        {"11 with bin0", with(KM_CMD_ABORT, [](Request &r) { r.set_long0(5); r.bin0 = Bytes(1, 1); }), -32},
    };
    // clang-format on
    for (const auto &c : cases) EXPECT_EQ(err_of(c.r), c.err) << c.name;
}

TEST(Entry, VerificationLogLines) {
    testing_ta::take_console();
    Request r = req(KM_CMD_BEGIN);
    r.par = kmc::ParamSet{};
    EXPECT_EQ(err_of(r), -32);
    auto lines = testing_ta::take_console();
    EXPECT_TRUE(console_has(lines, "error: in->int0 = (nil), expected NOT null")) << lines[0];
    r = req(KM_CMD_GENERATE_KEY);
    // The oversized value stands second, behind a valid one. Two lines are expected for it: one
    // names the field and one the tag inside it.
    r.par = kmc::ParamSet{Param::u32(kTagAlgorithm, 3), Param::bytes(kTagAppId, Bytes(8193, 1))};
    EXPECT_EQ(err_of(r), -21);
    lines = testing_ta::take_console();
    EXPECT_TRUE(console_has(lines, "error: in->par has invalid length 8193, expected [0, 8192]"));
    // Tags are logged in decimal: 2415919705 is kTagAppId, 0x90000259.
    EXPECT_TRUE(console_has(lines, "error: tag 2415919705 has invalid length 8193, expected [0, 8192]"));
}

TEST(Entry, LogLinesCarryThePrefixAndTheStackIsEmptyAfterEveryCommand) {
    testing_ta::take_console();
    err_of(req(6));
    err_of(req(KM_CMD_GENERATE_KEY));
    auto lines = testing_ta::take_console();
    ASSERT_FALSE(lines.empty());
    // A dot does not match a newline in this regex syntax, so every captured entry has to be
    // exactly one line: level, function and line number, text, then one final newline.
    const std::regex prefix(R"(^keymaster \[(ERR|WRN)\] \([A-Za-z_0-9]+:[0-9]+\) .*\n$)");
    for (const auto &l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
    EXPECT_EQ(km_log_get(), nullptr);
    // Lines of undecodable frames do not pile up either.
    roundtrip_frame(kmc::make_frame(Bytes{0x05, 0x00}));
    // The bytes 05 00 are a well-formed DER NULL, so this frame fails because it is no request,
    // not because its DER is broken.
    EXPECT_EQ(km_log_get(), nullptr);
}

TEST(Entry, HandlerResultLineIsLogged) {
    testing_ta::take_console();
    Request csr = req(KM_CMD_GENERATE_CSR);
    csr.key = Bytes(4, 1);
    csr.par = kmc::ParamSet{};
    // The whole answer is kept because the logged number is compared with the err the client
    // received; the test does not fix the code itself.
    auto a = client().call(csr);
    ASSERT_TRUE(a);
    auto lines = testing_ta::take_console();
    EXPECT_TRUE(console_has(lines, "keymaster [WRN] (tz_process_command:"));
    EXPECT_TRUE(console_has(lines, "swd_generate_csr() returns " + std::to_string(a->err)));
}

// Every allocation that can fail, failing in turn: the TA never crashes, and
// the request after each failure is served normally.
TEST(Entry, AllocationFailuresNeverBreakTheNextRequest) {
    Request r = req(KM_CMD_GENERATE_KEY);
    r.par = kmc::ParamSet{Param::u32(kTagAlgorithm, 3), Param::bytes(kTagAppId, Bytes(40, 7))};
    Bytes frame = kmc::make_frame(kmc::encode_request(r));
    // The frame is encoded once, outside the loop, so every pass sends the same bytes and only the
    // failing allocation moves. Once n exceeds the number of allocations a request makes, the pass
    // runs without a failure.
    for (long n = 0; n < 200; n++) {
        host::heap_fail_nth(n);
        Bytes answer = roundtrip_frame(frame);
        // Turned off before the answer is decoded and before the follow-up request, so the
        // injected failure is confined to one roundtrip.
        host::heap_fail_nth(-1);
        // Having no answer at all is a permitted outcome of a failed allocation; an answer that
        // does arrive must decode completely.
        if (answer != kZeroHeader) {
            auto payload = kmc::frame_payload(answer);
            ASSERT_TRUE(payload) << n;
            auto resp = kmc::decode_response(*payload);
            ASSERT_TRUE(resp) << n;
            // Unconfigured: the gate's -64, or the provisional -49 when the
            // answer could not be finished.
            EXPECT_TRUE(resp->err == -64 || resp->err == -49) << n << ": " << resp->err;
        }
        EXPECT_EQ(err_of(req(6)), -38) << n;
    }
}

TEST(Session, ClientCheckByLoginMethodAndUuid) {
    testing_ta::start_ta();
    struct Case {
        const char *login;
        // Null stands for a client without a UUID. Login 4 is accepted only that way here: the
        // same login with a UUID is refused.
        const char *uuid;
        uint32_t result;
        // Null means that no particular line is checked, not that the console has to stay silent.
        const char *line;
    };
    const Case cases[] = {
        {"4", nullptr, 0, nullptr},
        {"4", "00000000-0000-0000-0000-4b4d434c4e55", 0xFFFF0000u, nullptr},
        {"0", nullptr, 0xFFFF0000u, "Unsupported Login Method 0"},
        {"1", nullptr, 0xFFFF0000u, "Unsupported Login Method 1"},
        {"5", nullptr, 0xFFFF0000u, "Unsupported Login Method 5"},
        {"6", nullptr, 0xFFFF0000u, "Unsupported Login Method 6"},
        {"2", nullptr, 0xFFFF0000u, "Unknown Login Method"},
        {"3", nullptr, 0xFFFF0000u, "Unknown Login Method"},
        {"7", nullptr, 0xFFFF0000u, "Unknown Login Method"},
    };
    for (const auto &c : cases) {
        // Both settings are overridden in every pass, so no case inherits a value from the one
        // before.
        host::settings_override("client_login", std::string(c.login));
        host::settings_override("client_uuid", c.uuid ? std::optional<std::string>(c.uuid) : std::nullopt);
        testing_ta::take_console();
        TEE_Param params[4] = {};
        void *ctx = nullptr;
        EXPECT_EQ(TA_OpenSessionEntryPoint(0, params, &ctx), c.result) << c.login;
        auto lines = testing_ta::take_console();
        // The banner is expected for refused sessions too, not just for the accepted one.
        EXPECT_TRUE(console_has(lines, "Start RIDEV keymaster version 2.1.34"));
        if (c.line) {
            EXPECT_TRUE(console_has(lines, c.line)) << c.login;
        }
    }
    // Without this the last case's login 7 would still be in force and refuse the session by
    // itself, hiding the effect of the identity failure.
    host::settings_clear_overrides();
    host::settings_override("identity_result", std::string("0xFFFF0008"));
    testing_ta::take_console();
    TEE_Param params[4] = {};
    void *ctx = nullptr;
    // The property call's own code, 0xFFFF0008, goes to the log only; the caller gets the same
    // 0xFFFF0000 as for a refused client.
    EXPECT_EQ(TA_OpenSessionEntryPoint(0, params, &ctx), 0xFFFF0000u);
    EXPECT_TRUE(console_has(testing_ta::take_console(), "TEE_GetPropertyAsIdentity failed, ret = ffff0008"));
    host::settings_clear_overrides();
}
