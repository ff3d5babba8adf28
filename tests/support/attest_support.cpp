/*
 * Makes attestation keys, certificates and key blobs for tests and has openssl and Python programs
 * check results against them. Data passes to and from those programs through files in the caller's
 * TempDir, named mostly after the `name` argument, so reusing a name in one directory overwrites
 * the earlier files. Steps that produce material with openssl mostly go through must and throw on
 * failure, while the checkers report a gtest failure or answer false. Blobs are instead built in
 * this process by the TA's encoder and writer, which give an empty result on failure.
 */
#include "tests/support/attest_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "attest/swd_attest_keys.h"
#include "platform/include/tee_internal_api.h"
#include "tests/support/ext_tools.h"
#include "tests/support/ta_harness.h"

namespace attest_test {
namespace {

// Throws with the command and its output, so that a caller never goes on to read a file that a
// failed command did not write.
void must(const std::string &cmd) {
    std::string out;
    if (ext::run(cmd, &out) != 0) throw std::runtime_error(cmd + ": " + out);
}

}  // namespace

OpensslKey make_key(const ext::TempDir &tmp, const std::string &name, const std::string &kind, int bits,
                    const std::string &subject, const std::string &extra_args) {
    OpensslKey k;
    k.key_pem = tmp.path(name + ".pem");
    k.pub_pem = tmp.path(name + ".pub.pem");
    std::string der = tmp.path(name + ".der");
    if (kind == "rsa") {
        must("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out '" + k.key_pem +
             "'");
        // -traditional selects the PKCS#1 RSAPrivateKey form; without it OpenSSL 3 would write
        // PKCS#8, which is not what key_der promises.
        must("openssl rsa -in '" + k.key_pem + "' -traditional -outform DER -out '" + der + "'");
    } else {
        // Every kind other than "rsa" lands here, and substr(3) drops the "ec:" prefix:
        // "ec:prime256v1" gives the curve prime256v1.
        must("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + kind.substr(3) +
             " -pkeyopt ec_param_enc:named_curve -out '" + k.key_pem + "'");
        must("openssl ec -in '" + k.key_pem + "' -outform DER -out '" + der + "'");
    }
    must("openssl pkey -in '" + k.key_pem + "' -pubout -out '" + k.pub_pem + "'");
    k.key_der = ext::read_file(der);
    // Without a subject, cert_pem and cert_der stay empty, and such a key cannot serve as the
    // issuer in issue_cert.
    if (!subject.empty()) {
        k.cert_pem = tmp.path(name + ".crt.pem");
        std::string cert_der = tmp.path(name + ".crt.der");
        // The subject sits inside single quotes and must not contain one; extra_args goes in
        // unquoted so that the shell splits it into separate options.
        must("openssl req -x509 -new -key '" + k.key_pem + "' -subj '" + subject +
             "' -days 3650 -set_serial 7 -addext basicConstraints=critical,CA:TRUE"
             " -addext subjectKeyIdentifier=hash " +
             extra_args + " -out '" + k.cert_pem + "'");
        must("openssl x509 -in '" + k.cert_pem + "' -outform DER -out '" + cert_der + "'");
        k.cert_der = ext::read_file(cert_der);
    }
    return k;
}

kmc::Bytes issue_cert(const ext::TempDir &tmp, const std::string &name, const std::string &pub_pem,
                      const OpensslKey &issuer, const std::string &subject, const std::string &extensions) {
    std::string pem = tmp.path(name + ".crt.pem");
    std::string der = tmp.path(name + ".crt.der");
    std::string extfile = tmp.path(name + ".ext");
    ext::write_file(extfile, kmc::Bytes(extensions.begin(), extensions.end()));
    // -force_pubkey puts the given public key into the certificate, so the subject's private key
    // is not needed; the issuer's key signs.
    must("openssl x509 -new -force_pubkey '" + pub_pem + "' -subj '" + subject + "' -CA '" + issuer.cert_pem +
         "' -CAkey '" + issuer.key_pem + "' -days 3650 -set_serial 9 -extfile '" + extfile + "' -out '" + pem + "'");
    must("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'");
    return ext::read_file(der);
}

kmc::Bytes make_attest_blob(uint32_t type, const kmc::Bytes &data) {
    // The entry borrows data's buffer and the set borrows the entry, so both must outlive the
    // encoding call.
    prov_key_blob e = {type, 1, 0, static_cast<uint32_t>(data.size()), const_cast<uint8_t *>(data.data())};
    prov_key_blob_set set = {1, &e};
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    if (encode_attestation_key_blob(&set, &enc, &enc_len) != 0) return {};
    km_blob view = {enc, enc_len};
    km_blob out = {nullptr, 0};
    int r = serialize_attestation_key_blob(&view, &out);
    // Released before r is looked at, so the encoding is freed whether or not the blob could be
    // written.
    TEE_Free(enc);
    if (r != 0) return {};
    kmc::Bytes blob(out.data, out.data + out.len);
    TEE_Free(out.data);
    return blob;
}

std::string spki_to_pem(const ext::TempDir &tmp, const std::string &name, const kmc::Bytes &spki) {
    std::string der = tmp.path(name + ".spki.der");
    std::string pem = tmp.path(name + ".spki.pem");
    ext::write_file(der, spki);
    must("openssl pkey -pubin -inform DER -in '" + der + "' -out '" + pem + "'");
    return pem;
}

std::string cert_pem(const ext::TempDir &tmp, const std::string &name, const kmc::Bytes &der) {
    const std::string path = tmp.path(name);
    ext::write_file(path + ".der", der);
    std::string out;
    // Does not use must: a certificate that openssl refuses is a test result, recorded while the
    // test goes on.
    if (ext::run("openssl x509 -inform DER -in '" + path + ".der' -out '" + path + ".pem'", &out) != 0) {
        ADD_FAILURE() << name << ": " << out;
        return "";
    }
    return path + ".pem";
}

bool openssl_verify(const ext::TempDir &tmp, const std::string &pub_pem, const kmc::Bytes &data,
                    const kmc::Bytes &sig) {
    static int n = 0;
    std::string d = tmp.path("verify" + std::to_string(n) + ".data");
    // Only this second use advances n, so both files of a call share a number: verify0.data and
    // verify0.sig, then verify1.data and verify1.sig.
    std::string s = tmp.path("verify" + std::to_string(n++) + ".sig");
    ext::write_file(d, data);
    ext::write_file(s, sig);
    std::string out;
    return ext::run("openssl dgst -sha256 -verify '" + pub_pem + "' -signature '" + s + "' '" + d + "'", &out) == 0 &&
           out.find("Verified OK") != std::string::npos;
}

kmc::Bytes openssl_sha256(const ext::TempDir &tmp, const kmc::Bytes &data) {
    ext::write_file(tmp.path("digest.in"), data);
    std::string log;
    EXPECT_EQ(
        ext::run("openssl dgst -sha256 -binary -out '" + tmp.path("digest.out") + "' '" + tmp.path("digest.in") + "'",
                 &log),
        0)
        << log;
    return ext::read_file(tmp.path("digest.out"));
}

std::string attest_ref_open(const ext::TempDir &tmp, const kmc::Bytes &blob) {
    ext::write_file(tmp.path("blob"), blob);
    std::string out;
    EXPECT_EQ(ext::python_file("attest_ref.py", {"open", testing_ta::kTestRootKey, tmp.path("blob")}, &out), 0) << out;
    return out;
}

Fields parse_fields(const std::string &out) {
    Fields f;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=' only, so "a=b=c" gives the path "a" and the value "b=c". Lines
        // without '=' are skipped, and a repeated path keeps its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

Fields record_fields(const std::vector<std::string> &args) {
    std::string out;
    EXPECT_EQ(ext::python_file("attest_record.py", args, &out), 0) << out;
    return parse_fields(out);
}

std::string expected_uid(uint64_t created, const kmc::Bytes &app_id, int reset) {
    std::string out;
    EXPECT_EQ(ext::python_file("attest_record.py",
                               {"uid", testing_ta::kTestRootKey, std::to_string(created), kmc::to_hex(app_id),
                                std::to_string(reset)},
                               &out),
              0)
        << out;
    // The final newline is trimmed before quoting, so output "ab12" plus a newline becomes "ab12"
    // in double quotes, ready to compare with a parsed field.
    return "\"" + ext::trim_end(out) + "\"";
}

}  // namespace attest_test
