// Feeds arbitrary bytes to the TA's entry point as one request frame, on a
// configured TA.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzta::start();
    // The input is a DER message; it travels in a well-formed frame header
    // so the decoder and the handlers are reached. A leading byte 0xFF asks
    // for the raw bytes as the whole frame instead.
    std::vector<uint8_t> in;
    if (size > 0 && data[0] == 0xFF) {
        in.assign(data + 1, data + size);
    } else {
        in = fuzzta::frame(std::vector<uint8_t>(data, data + size));
    }
    fuzzta::invoke(in);
    return 0;
}
