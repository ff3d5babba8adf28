// Feeds a short sequence of requests to the TA's entry point, on a
// configured TA: a later request can name the operation an earlier begin
// started, so update, finish and the engines run under the fuzzer.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzta::start();
    fuzzta::run_sequence(data, size, [](fuzzta::Bytes &frame) { return fuzzta::invoke(frame); });
    return 0;
}
