// Attestation test material: keys and certificates made by the openssl tool,
// and attestation key blobs made through the TA's own key-set path (in this
// process, under the test root key).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/kmclient.h"
#include "tests/support/ext_tools.h"

namespace attest_test {

// A key made by `openssl`: its private key as PKCS#1 RSAPrivateKey or SEC1
// ECPrivateKey DER, its PEM (PKCS#8) and public PEM files, and, when a
// subject was given, a self-signed DER certificate (CA, with a
// subjectKeyIdentifier) and its PEM file.
struct OpensslKey {
    kmc::Bytes key_der;
    std::string key_pem;
    std::string pub_pem;
    kmc::Bytes cert_der;
    std::string cert_pem;
};

// kind "rsa" (of `bits`) or "ec:CURVE" (an openssl curve name such as
// prime256v1; bits unused).
// `subject` in openssl's /CN=.../ form; empty for no certificate. `extra_args` adds
// openssl -addext options to the certificate.
OpensslKey make_key(const ext::TempDir &tmp, const std::string &name, const std::string &kind, int bits,
                    const std::string &subject = "", const std::string &extra_args = "");

// A certificate for the public key `pub_pem`, issued by `issuer` (key and
// certificate), as DER; `extensions` is an openssl extension file's body (lines
// such as "subjectKeyIdentifier=hash"); `name` names the files it leaves in
// tmp.
kmc::Bytes issue_cert(const ext::TempDir &tmp, const std::string &name, const std::string &pub_pem,
                      const OpensslKey &issuer, const std::string &subject, const std::string &extensions = "");

// An attestation key blob holding one entry of `type` with `data`, through
// the TA's encoder and blob writer; empty on failure.
kmc::Bytes make_attest_blob(uint32_t type, const kmc::Bytes &data);

// A DER public key (SubjectPublicKeyInfo) written as a PEM file.
std::string spki_to_pem(const ext::TempDir &tmp, const std::string &name, const kmc::Bytes &spki);

// A DER certificate written as `name`.der and, converted by openssl, as
// `name`.pem in tmp; the PEM's path, or "" (a failure reported) when openssl
// refuses it.
std::string cert_pem(const ext::TempDir &tmp, const std::string &name, const kmc::Bytes &der);

// `openssl dgst -sha256 -verify` of a signature over data with a public PEM:
// true when it verifies.
bool openssl_verify(const ext::TempDir &tmp, const std::string &pub_pem, const kmc::Bytes &data, const kmc::Bytes &sig);

// SHA-256 of data by `openssl dgst` (a failure reported when it fails).
kmc::Bytes openssl_sha256(const ext::TempDir &tmp, const kmc::Bytes &data);

// The attestation key blob as tests/py/attest_ref.py opens it under the test
// root key (written as `blob` in tmp): the reader's output, expected to exit 0.
std::string attest_ref_open(const ext::TempDir &tmp, const kmc::Bytes &blob);

// The lines "path=value" that the Python checkers print, by path.
using Fields = std::map<std::string, std::string>;
Fields parse_fields(const std::string &out);

// tests/py/attest_record.py run with args (its mode first), expected to exit
// 0; the fields it prints.
Fields record_fields(const std::vector<std::string> &args);

// The unique ID that attest_record.py derives (under the test root key) for
// a creation time, an application ID and the reset flag, quoted as the
// checker prints it.
std::string expected_uid(uint64_t created, const kmc::Bytes &app_id, int reset);

}  // namespace attest_test
