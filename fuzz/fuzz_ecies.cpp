// Feeds requests to the two ECIES handlers (the sending and the receiving
// side), which no command id reaches, on a configured TA with a fixed
// recipient key blob (fuzz/fuzz_ecies.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_ecies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzta::start();
    static const fuzzta::Bytes *recipient =
        new fuzzta::Bytes(fuzzta::ecies_import_recipient([](fuzzta::Bytes &frame) { return fuzzta::invoke(frame); }));
    if (recipient->empty()) {
        std::fprintf(stderr, "fuzz_ecies: the recipient key does not import\n");
        std::abort();
    }
    fuzzta::run_ecies(data, size, *recipient);
    return 0;
}
