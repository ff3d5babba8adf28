// The ECIES fuzzer's input form: a side byte and a request, run on the
// handler as the entry runs one; a receiving side without a key blob gets the
// fixed recipient's. The derived keys are checked against Python's
// cryptography (tests/py/ecies_ref.py) with the recipient's private key.
#include <gtest/gtest.h>

#include "client/kmcommands.h"
#include "fuzz/fuzz_ecies.h"
#include "tests/support/ext_tools.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

Bytes input_of(uint8_t side, const Bytes &peer, const ParamSet &par, const std::optional<Bytes> &key = {}) {
    kmc::Request r;
    r.pid = 1;
    r.bin0 = peer;
    r.key = key;
    r.par = par;
    Bytes in = {side};
    Bytes der = kmc::encode_request(r);
    in.insert(in.end(), der.begin(), der.end());
    return in;
}

kmc::Response answer(const Bytes &out) {
    CBS der = fuzzta::answer_der(out);
    auto a = kmc::decode_response(CBS_data(&der), CBS_len(&der));
    EXPECT_TRUE(a.has_value());
    return a ? *a : kmc::Response{0, 0, 0, 1};
}

}  // namespace

TEST(FuzzEcies, BothSidesRunOnTheFixedRecipient) {
    ASSERT_EQ(testing_ta::configure(), 0);
    const Bytes recipient =
        fuzzta::ecies_import_recipient([](Bytes &frame) { return testing_ta::invoke_frame(frame); });
    ASSERT_FALSE(recipient.empty());
    const Bytes pkcs8 = fuzzta::ecies_recipient_der(true), spki = fuzzta::ecies_recipient_der(false);
    const ParamSet par = key_params::hmac(256, {kmc::SIGN}).exportable().add(Param::u32(tag::KDF, 1));

    Bytes in = input_of(fuzzta::kEciesEncrypt, spki, par);
    auto sent = answer(fuzzta::run_ecies(in.data(), in.size(), recipient));
    ASSERT_EQ(sent.err, 0);
    ASSERT_TRUE(sent.bin0 && sent.bin1);
    in = input_of(fuzzta::kEciesDecrypt, *sent.bin0, par);
    auto received = answer(fuzzta::run_ecies(in.data(), in.size(), recipient));
    ASSERT_EQ(received.err, 0);
    ASSERT_TRUE(received.bin1.has_value());

    // Both sides hold the key that ECDH with the recipient's private key and
    // HKDF give.
    std::string want = ext::python_cases("ecies_ref.py", {"ecies"},
                                         {"1 0 32 " + ext::hex_or_dash(pkcs8) + " " + ext::hex_or_dash(*sent.bin0)})
                           .at(0);
    for (const Bytes *blob : {&*sent.bin1, &*received.bin1}) {
        auto e = testing_ta::client().call(kmc::export_request(kmc::FORMAT_RAW, *blob));
        ASSERT_TRUE(e && e->err == 0 && e->bin0);
        EXPECT_EQ(ext::hex_or_dash(*e->bin0), want);
    }

    // A request's own key blob is used as it is; no request, no run.
    in = input_of(fuzzta::kEciesDecrypt, *sent.bin0, par, Bytes{0x30, 0x00});
    EXPECT_NE(answer(fuzzta::run_ecies(in.data(), in.size(), recipient)).err, 0);
    in = input_of(fuzzta::kEciesEncrypt, spki, par);
    in.push_back(0);
    EXPECT_TRUE(fuzzta::run_ecies(in.data(), in.size(), recipient).empty());
    EXPECT_TRUE(fuzzta::run_ecies(in.data(), 1, recipient).empty());
}
