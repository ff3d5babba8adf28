// Runs tests/py/cert_ext_check.py, the independent checker of certificate
// signing requests and certificates (their signature, public key, subject,
// extensions, challengePassword and enterprise-platform properties).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ext_tools.h"

namespace cert_check {

// Expected extensions in order: the OID and a Python expression giving a
// cryptography extension value or bytes (empty: the value is not compared).
using Exts = std::vector<std::pair<std::string, std::string>>;

// One DER file for the checker; fields left empty are not checked.
struct Expect {
    std::string der;                     // path of the DER
    bool cert = false;                   // an X.509 certificate, else a CSR
    std::optional<std::string> pub;      // path of the SubjectPublicKeyInfo it must carry
    std::optional<std::string> subject;  // rfc4514_string() of the subject
    std::optional<Exts> exts;
    std::optional<std::string> challenge;  // hex of the challengePassword; "none" for none
    std::optional<std::string> pluv;       // the expected properties as a JSON object

    std::string json() const;
};

// A JSON string literal of s.
std::string json_str(const std::string &s);

// Checks every case in one checker run (the manifest goes into tmp); each
// must answer OK, failures are reported under the case's name.
void run(const ext::TempDir &tmp, const std::vector<Expect> &cases, const std::vector<std::string> &names);

}  // namespace cert_check
