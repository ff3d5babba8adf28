// The entry fuzzer's input form: a sequence of requests in which a marked
// handle names the operation of the last successful begin, so update and
// finish run under the fuzzer; the operations it began are aborted after it.
#include <gtest/gtest.h>

#include "client/kmcommands.h"
#include "fuzz/fuzz_sequence.h"
#include "keys/km_operation.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_harness.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

Bytes invoke(Bytes &frame) { return testing_ta::invoke_frame(frame); }

kmc::Response answer(const Bytes &out) {
    CBS der = fuzzta::answer_der(out);
    auto a = kmc::decode_response(Bytes(CBS_data(&der), CBS_data(&der) + CBS_len(&der)));
    EXPECT_TRUE(a.has_value());
    return a ? *a : kmc::Response{0, 0, 0, 1};
}

Bytes input_of(const std::vector<kmc::Request> &reqs) {
    Bytes in;
    for (const auto &r : reqs) fuzzta::append_request(&in, kmc::encode_request(r));
    return in;
}

}  // namespace

TEST(FuzzSequence, MarkedHandlesReachUpdateAndFinish) {
    ASSERT_EQ(testing_ta::configure(), 0);
    auto g = testing_ta::client().call(kmc::generate_request(key_params::hmac(256, {kmc::SIGN})));
    ASSERT_TRUE(g && g->err == 0 && g->bin1);
    const uint64_t h = fuzzta::kHandleMarker;
    kmc::Request begin = kmc::begin_request(kmc::SIGN, *g->bin1,
                                            {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
                                             Param::u32(tag::MAC_LENGTH, 256), Param::u64(tag::CURRENT_DATETIME, 1)});

    // Before any begin the marker is an unknown handle.
    Bytes in = input_of({kmc::update_request(h, Bytes(4, 1)), begin, kmc::update_request(h, Bytes(4, 1)),
                         kmc::finish_request(h, Bytes(4, 2))});
    auto answers = fuzzta::run_sequence(in.data(), in.size(), invoke);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answer(answers[0]).err, -1000);
    EXPECT_EQ(answer(answers[1]).err, 0);
    EXPECT_EQ(answer(answers[2]).err, 0);
    auto fin = answer(answers[3]);
    EXPECT_EQ(fin.err, 0);
    EXPECT_EQ(fin.bin0.value_or(Bytes{}).size(), 32u);

    // A begun operation that the input leaves open is aborted after it.
    in = input_of({begin, begin, kmc::update_request(h, Bytes(4, 1))});
    answers = fuzzta::run_sequence(in.data(), in.size(), invoke);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answer(answers[2]).err, 0);
    EXPECT_EQ(km_operation_count(), 0);

    // A raw frame (leading 0xFF) and a request cut short are still sent.
    Bytes raw = {0x09, 0x00, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0x30};
    Bytes truncated = input_of({kmc::abort_request(1)});
    truncated.resize(truncated.size() - 3);
    raw.insert(raw.end(), truncated.begin(), truncated.end());
    answers = fuzzta::run_sequence(raw.data(), raw.size(), invoke);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Bytes(answers[0].begin(), answers[0].begin() + 8), Bytes(8, 0));
}
