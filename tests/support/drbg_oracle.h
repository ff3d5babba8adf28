// CTR_DRBG outputs from an independent party: OpenSSL 3's CTR-DRBG over a
// TEST-RAND parent (tests/py/drbg_oracle.py, a separate process).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/kmclient.h"

namespace oracle {

struct Step {
    bool reseed = false;  // else generate
    size_t len = 0;       // generate: bytes wanted
    kmc::Bytes adin;
    bool pr = false;                    // generate with prediction resistance
    std::optional<kmc::Bytes> entropy;  // the parent's entropy from this step on
};

struct Job {
    std::string cipher;  // "AES-128", "AES-192" or "AES-256"
    bool df = true;
    kmc::Bytes entropy, nonce, pers;
    std::vector<Step> steps;
};

// The outputs of every generate step, per job, in order. Fails the calling
// test (and answers an empty list) when the oracle cannot run.
std::vector<std::vector<kmc::Bytes>> run(const std::vector<Job> &jobs);

}  // namespace oracle
