// Writes the seed corpus of the entry fuzzer: single valid requests, and
// begin/update/finish sequences of every algorithm whose later requests name
// the begun operation by the handle marker (fuzz/fuzz_sequence.h). Key blobs
// in the seeds are made by the TA itself, under the fuzzer's own test keys,
// so the fuzzer starts from blobs that load. With a second argument, the
// legacy blobs written there by tests/py/legacy_blob.py become upgrade
// requests; with a third, the keybox file there becomes keybox imports, plain
// and wrapped for the peer provisioning TA. With --ecies DIR it writes the
// ECIES fuzzer's seeds instead (fuzz/fuzz_ecies.h).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/base64.h>
#include <openssl/hmac.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "attest/swd_attest_keys.h"
#include "attest/swd_uak.h"
#include "client/kmcommands.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_ecies.h"
#include "fuzz/fuzz_sequence.h"
#include "platform/include/holm_ext.h"
#include "tests/support/key_params.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

// The client through which the generator makes blobs and tries its requests. It has no device
// behind it: the transport hands each frame to the same in-process TA that fuzzta::start
// configured, so start must have run before the first call.
kmc::Client &client() {
    static kmc::Client c(
        std::make_shared<kmc::InProcessTransport>([](const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len) {
            // fuzzta::invoke takes a vector it may change, while the transport's input is const,
            // so the frame is copied.
            std::vector<uint8_t> f(in, in + in_len);
            std::vector<uint8_t> o = fuzzta::invoke(f);
            // invoke returns the whole output buffer; the smaller of the two sizes bounds the
            // copy, so a caller with a shorter buffer gets the front part.
            std::memcpy(out, o.data(), out_len < o.size() ? out_len : o.size());
        }));
    return c;
}

// Returns the key blob that a generate or import request answers in `bin1`. Failure is not
// reported here but gives an empty blob, which callers must catch: main tests its main blobs in
// its return value, and the others through the requests that use them.
Bytes blob_of(const kmc::Request &r) {
    auto a = client().call(r);
    return a && a->err == 0 && a->bin1 ? *a->bin1 : Bytes{};
}

// A file that cannot be opened reads as empty, with no error, so a wrong path yields a request
// with an empty blob or keybox.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Keeps the part of each non-empty line before the first '|', so "rsa|note" gives "rsa"; without a
// '|', find answers npos and substr keeps the whole line. A list that cannot be opened gives no
// names.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(line.substr(0, line.find('|')));
    return out;
}

// Appends and does not replace: a tag present in both sets ends up in the result twice. To change
// a value, the old entry has to be removed or overwritten first, as is done for the wrong password
// and the user-auth key in main. `a` is taken by value, so the caller's set stays as it was.
ParamSet with(ParamSet a, const ParamSet &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Input bytes that wrap `in` for the peer TA under the extra data, as a
// secure-object sign begin expects its updates.
Bytes wrapped(const Bytes &in, const std::string &extra) {
    // Starting from zeroes matters for an `extra` shorter than its field: the rest stays zero. A
    // longer one is cut to the field size.
    HOLM_SecureObjectAttr attr = {};
    attr.flags = HOLM_SO_FLAG_EXTRA;
    std::memcpy(attr.extra, extra.data(), extra.size() < sizeof attr.extra ? extra.size() : sizeof attr.extra);
    // The wrapped form is larger than its input, so 128 bytes of room are added. `len` goes in as
    // the capacity and comes back as the length written, to which the buffer is then shrunk.
    Bytes out(in.size() + 128);
    size_t len = out.size();
    if (HOLM_WrapSecureObject(in.data(), in.size(), out.data(), &len, &attr) != 0) return {};
    out.resize(len);
    return out;
}

// A certificate of `key`, signed by `signer`, whose subject (also its issuer
// name) carries the UID of the device-unique key's device-ID check for these
// IMEI and serial bytes.
Bytes seed_certificate(EVP_PKEY *key, EVP_PKEY *signer, const Bytes &imei, const Bytes &serial) {
    // The hash runs over the IMEI bytes followed directly by the serial bytes. The attest request
    // that uses the certificate must carry the same two values, which is why main passes one
    // `imei` and one `serial` to both.
    Bytes ids = imei;
    ids.insert(ids.end(), serial.begin(), serial.end());
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(ids.data(), ids.size(), d);
    // Base64 of 32 bytes takes 44 characters, and EVP_EncodeBlock adds a terminator, so 45 of the
    // 64 bytes are used; the terminator is what lets the next statement read it as a C string.
    uint8_t b64[64];
    EVP_EncodeBlock(b64, d, sizeof d);
    std::string uid = "UAK_V1" + std::string(20, 'f') + ":" + reinterpret_cast<char *>(b64);
    // Turns the standard base64 alphabet into the URL one. The loop covers the prefix too, but
    // that holds neither '+' nor '/', so only the hash part can change; its closing '=' stays.
    for (char &ch : uid) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    bssl::UniquePtr<X509> x(X509_new());
    bssl::UniquePtr<X509_NAME> name(X509_NAME_new());
    bssl::UniquePtr<ASN1_OCTET_STRING> ski(ASN1_OCTET_STRING_new());
    const uint8_t id[4] = {1, 2, 3, 4};
    // The pointer is into the string passed in. For a literal that is a temporary, which lives
    // until the whole condition below has been evaluated, so the pointer may be used there but not
    // kept.
    auto txt = [](const std::string &t) { return reinterpret_cast<const uint8_t *>(t.c_str()); };
    // The steps run left to right and stop at the first failure. X509_sign has to come last, since
    // the signature covers the fields set before it. The validity runs from the current time for
    // 86400 seconds, one day, so the certificate bytes differ from run to run.
    if (!x || !name || !ski || !X509_set_version(x.get(), X509_VERSION_3) ||
        !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, txt("fuzz attestation key"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_NID(name.get(), NID_userId, MBSTRING_ASC, txt(uid), -1, -1, 0) ||
        !X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get()) ||
        !X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) || !X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400) ||
        !X509_set_pubkey(x.get(), key) || !ASN1_OCTET_STRING_set(ski.get(), id, sizeof id) ||
        X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        !X509_sign(x.get(), signer, EVP_sha256()))
        return {};
    uint8_t *der = nullptr;
    // On failure `n` is not positive and the range below is empty, so the caller gets an empty
    // certificate.
    int n = i2d_X509(x.get(), &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// The device-unique key's public key: the CERT entry of the inner report,
// which the UAK report's first entry holds (after the outer, the entry's and
// the inner header, 3 bytes each).
bssl::UniquePtr<EVP_PKEY> uak_public_key(const Bytes &report) {
    // Each entry is a type byte, a 16-bit little-endian length and the value. The walk starts at
    // 9, past three headers of 3 bytes; an entry there with length 16 puts the next one at 9 + 3 +
    // 16 = 28. Entries of another type are skipped by their length.
    for (size_t p = 9; p + 3 <= report.size();) {
        size_t n = report[p + 1] | static_cast<size_t>(report[p + 2]) << 8;
        // A length that runs past the report ends the search with null, so the value is not read
        // beyond the buffer.
        if (p + 3 + n > report.size()) break;
        if (report[p] == TLV_CERT) {
            const uint8_t *spki = report.data() + p + 3;
            return bssl::UniquePtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &spki, static_cast<long>(n)));
        }
        p += 3 + n;
    }
    return nullptr;
}

// A provisioned EC attestation key blob of `key`, through the TA's writer.
Bytes seed_gak_ec_blob(EC_KEY *key) {
    uint8_t *der = nullptr;
    int n = i2d_ECPrivateKey(key, &der);
    if (n <= 0) return {};
    // The entry borrows `der` and does not copy it, so `der` can be freed only after the set has
    // been encoded.
    prov_key_blob e = {PROV_KEY_OWNER_GAK | PROV_KEY_ALG_EC | PROV_KEY_ITEM_PRIVATE, 1, 2, static_cast<uint32_t>(n),
                       der};
    prov_key_blob_set set = {1, &e};
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    km_blob blob = {nullptr, 0};
    // Two stages: the key set is encoded into `enc`, then that encoding is serialised into the
    // finished blob. `der` comes from the crypto library and goes back through OPENSSL_free, while
    // `enc` and `blob.data` go back through TEE_Free; the two must not be swapped.
    int r = encode_attestation_key_blob(&set, &enc, &enc_len);
    OPENSSL_free(der);
    if (r != 0) return {};
    km_blob view = {enc, enc_len};
    r = serialize_attestation_key_blob(&view, &blob);
    TEE_Free(enc);
    if (r != 0) return {};
    Bytes out(blob.data, blob.data + blob.len);
    TEE_Free(blob.data);
    return out;
}

// The `err` of an answer buffer (1 when there is no answer).
int64_t answer_err(const Bytes &out) {
    // An answer that does not decode becomes 1, not 0, so callers that test for 0 count it as a
    // failure.
    CBS der = fuzzta::answer_der(out);
    auto a = kmc::decode_response(Bytes(CBS_data(&der), CBS_data(&der) + CBS_len(&der)));
    return a ? a->err : 1;
}

// A SubjectPublicKeyInfo of a fresh key on the curve; empty on failure.
Bytes fresh_spki(int nid) {
    // The key is random, so seeds built from it have different bytes in each run, though their
    // expected answers are the same.
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(nid));
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    uint8_t *der = nullptr;
    int n = 0;
    // i2d_PUBKEY comes last, so on any earlier failure `der` has not been allocated and the early
    // return leaves nothing to free.
    if (!ec || !pkey || !EC_KEY_generate_key(ec.get()) || !EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get()) ||
        (n = i2d_PUBKEY(pkey.get(), &der)) <= 0)
        return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The ECIES fuzzer's seeds: both sides for every KDF, with and without
// single-hash mode; the sending side to recipients on the other NIST curves;
// an ephemeral key on another curve than the recipient's; and parameter sets
// the handlers refuse. Each seed is run once here and must answer its code.
int write_ecies_seeds(const std::string &dir) {
    // The import below goes through the TA's entry and needs a configured TA, so start comes
    // first.
    fuzzta::start();
    const Bytes recipient = fuzzta::ecies_import_recipient([](Bytes &f) { return fuzzta::invoke(f); });
    const Bytes spki = fuzzta::ecies_recipient_der(false);
    if (recipient.empty() || spki.empty()) {
        std::fprintf(stderr, "fuzz_seeds: no ECIES recipient\n");
        return 1;
    }
    // The derived keys: AES-GCM both ways, or an exportable HMAC-SHA-256.
    auto aes = [](uint32_t bits) { return key_params::aes(bits, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM}); };
    auto hmac = [](uint32_t bits) { return key_params::hmac(bits, {kmc::SIGN, kmc::VERIFY}).exportable(); };
    // `p` is a copy, and the KDF is appended even when the set already has one; a refused seed
    // below relies on that.
    auto with_kdf = [](ParamSet p, uint32_t kdf, bool single_hash) {
        p.push_back(Param::u32(tag::KDF, kdf));
        if (single_hash) p.push_back(Param::boolean(tag::ECIES_SINGLE_HASH_MODE));
        return p;
    };
    auto request = [](const Bytes &peer, const ParamSet &p) {
        kmc::Request r;  // `cmd` stays 0: no command id reaches these handlers
        r.pid = 1;
        r.bin0 = peer;
        r.par = p;
        return r;
    };
    size_t n = 0;
    int bad = 0;
    // Writes the seed, runs it and returns its answer.
    auto seed = [&](uint8_t side, const kmc::Request &r, int64_t expected) {
        Bytes input = {side};
        Bytes der = kmc::encode_request(r);
        input.insert(input.end(), der.begin(), der.end());
        std::ofstream f(dir + "/ecies_" + std::to_string(n++), std::ios::binary);
        f.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
        Bytes out = fuzzta::run_ecies(input.data(), input.size(), recipient);
        CBS a_der = fuzzta::answer_der(out);
        auto a = kmc::decode_response(CBS_data(&a_der), CBS_len(&a_der));
        if (!a || a->err != expected) {
            std::fprintf(stderr, "fuzz_seeds: ECIES seed %zu answers %lld, not %lld\n", n - 1,
                         a ? static_cast<long long>(a->err) : 1LL, static_cast<long long>(expected));
            bad++;
        }
        return a;
    };
    // Six KDF values by two modes give 12 sending seeds and, when each answers a `bin0`, 12
    // receiving ones.
    for (uint32_t kdf = 0; kdf <= 5; kdf++) {
        for (bool single_hash : {false, true}) {
            // No KDF: the key takes the 32-byte secret, so it is at least that long.
            ParamSet key = kdf == 0 ? (single_hash ? hmac(512) : aes(256)) : single_hash ? hmac(384) : aes(128);
            ParamSet p = with_kdf(key, kdf, single_hash);
            auto a = seed(fuzzta::kEciesEncrypt, request(spki, p), 0);
            // The sending side's `bin0` is the receiving side's input, with the same parameters,
            // so the receiving seed holds a message made for this recipient. Without a `bin0`
            // there is no receiving seed for this pair.
            if (a && a->bin0) seed(fuzzta::kEciesDecrypt, request(*a->bin0, p), 0);
        }
    }
    const uint32_t kHkdf = 1, kKdf2Sha256 = 5;
    const ParamSet hkdf = with_kdf(hmac(256), kHkdf, false);
    // The recipient is only a public key in the request here, so the sending side can be run on
    // curves other than the P-256 of the fixed recipient.
    for (int nid : {NID_secp224r1, NID_secp384r1, NID_secp521r1})
        seed(fuzzta::kEciesEncrypt, request(fresh_spki(nid), hkdf), 0);
    // The receiving side takes its private key from the P-256 blob that run_ecies fills in, and
    // the P-384 point does not fit it.
    seed(fuzzta::kEciesDecrypt, request(fresh_spki(NID_secp384r1), hkdf), -1000);
    const ParamSet no_size = with_kdf(hmac(256).without({tag::KEY_SIZE}), kHkdf, false);
    const key_params::KeyParams rsa =
        key_params::rsa(2048, {kmc::SIGN}, {}).without({tag::RSA_PUBLIC_EXPONENT, tag::DIGEST});
    const ParamSet rsa3072 = rsa.set(Param::u32(tag::KEY_SIZE, 3072));
    // `hkdf` already carries KDF 1 and with_kdf appends KDF 5, so this request has the tag twice,
    // which is what it is refused for.
    seed(fuzzta::kEciesEncrypt, request(spki, with_kdf(hkdf, kKdf2Sha256, false)), -60);
    seed(fuzzta::kEciesDecrypt, request(spki, no_size), -6);
    // 6 is one past the KDF values that the loop above runs with success.
    seed(fuzzta::kEciesEncrypt, request(spki, with_kdf(hmac(256), 6, false)), -1000);
    seed(fuzzta::kEciesEncrypt, request(spki, with_kdf(rsa, kHkdf, false)), -17);
    seed(fuzzta::kEciesDecrypt, request(spki, with_kdf(rsa3072, kHkdf, true)), -6);
    std::printf("fuzz_seeds: %zu ECIES seeds\n", n);
    // A wrong answer does not stop the run: the remaining seeds are still written and the exit
    // code reports it.
    return bad > 0 ? 1 : 0;
}

}  // namespace

// The order is: make keys, collect single requests in `reqs` and sequences in `seqs`, try the
// requests whose answer is known, then write files. A failure while collecting returns 1 before a
// seed is written; a failure in a sequence shows only in the final exit code, with the files in
// place. Wrong usage returns 2.
int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--ecies") return write_ecies_seeds(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR [LEGACY_BLOB_DIR [KEYBOX [DER_DIR]]] | --ecies DIR\n");
        return 2;
    }
    // Sets the fixed test keys and configures the TA. The blobs below are bound to those keys, so
    // the fuzzer, which calls the same function, can load them.
    fuzzta::start();
    std::string dir = argv[1];
    // One key serves all the AES sequences, so it must allow every mode and padding they use.
    // CALLER_NONCE is needed by the begins that bring their own NONCE, and because the key has an
    // application id, each begin on it has to add `app`.
    const ParamSet aes =
        key_params::aes(128, {kmc::ENCRYPT, kmc::DECRYPT}, {kmc::MODE_GCM, kmc::MODE_CBC, kmc::MODE_CTR, kmc::MODE_ECB})
            .set(tag::PADDING, {kmc::PAD_NONE, kmc::PAD_PKCS7})
            .add({Param::boolean(tag::CALLER_NONCE), Param::bytes(tag::APPLICATION_ID, std::string("app"))});
    // The use limit is far above the number of begins a single run of this program makes on the
    // key.
    const ParamSet hmac =
        key_params::hmac(256, {kmc::SIGN, kmc::VERIFY}).add(Param::u32(tag::MAX_USES_PER_BOOT, 1000000));
    const ParamSet ec = key_params::ec(kmc::CURVE_P256, {kmc::SIGN, kmc::VERIFY})
                            .set(tag::DIGEST, {kmc::DIGEST_SHA256, kmc::DIGEST_NONE});
    // A 1024-bit modulus is 128 bytes, which is why the RSA sequences below use 128-byte inputs
    // for decryption, unpadded signing and the signature to verify. Another key size needs those
    // lengths changed too.
    const key_params::KeyParams rsa = key_params::rsa(1024, {kmc::SIGN, kmc::VERIFY, kmc::DECRYPT, kmc::ENCRYPT},
                                                      {kmc::PAD_RSA_PSS, kmc::PAD_RSA_OAEP, kmc::PAD_RSA_PKCS1_SIGN,
                                                       kmc::PAD_RSA_PKCS1_ENCRYPT, kmc::PAD_NONE})
                                          .set(tag::DIGEST, {kmc::DIGEST_SHA256, kmc::DIGEST_NONE});
    // These four may come back empty without stopping the program here; the return value at the
    // end of main tests them.
    Bytes aes_blob = blob_of(kmc::generate_request(aes));
    Bytes hmac_blob = blob_of(kmc::generate_request(hmac));
    Bytes ec_blob = blob_of(kmc::generate_request(ec));
    Bytes rsa_blob = blob_of(kmc::generate_request(rsa));
    // The `begin` helper adds this time to every begin it builds; it equals the timestamp of the
    // auth token made further down.
    const ParamSet now = {Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)};
    const ParamSet app = {Param::bytes(tag::APPLICATION_ID, std::string("app"))};

    // Each of these becomes an input of its own, so the update, finish and abort entries name
    // handles that no begin in the same input has started. They are not tried here, and their
    // answers are not checked.
    std::vector<kmc::Request> reqs = {
        kmc::add_entropy_request(Bytes(16, 7)),
        kmc::configure_request(140000, 202612),
        kmc::generate_request(aes),
        kmc::generate_request(hmac),
        kmc::generate_request(ec),
        kmc::import_request(kmc::FORMAT_RAW, Bytes(32, 3), key_params::hmac(0, {kmc::SIGN})),
        kmc::characteristics_request(aes_blob, Bytes{'a', 'p', 'p'}),
        kmc::characteristics_request(hmac_blob),
        kmc::characteristics_request(ec_blob),
        kmc::export_request(kmc::FORMAT_X509, ec_blob),
        kmc::export_request(kmc::FORMAT_X509, rsa_blob),
        kmc::upgrade_request(hmac_blob),
        kmc::update_request(0x8000000000000001ull, Bytes(32, 2),
                            ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 1))}),
        kmc::finish_request(5, Bytes{}, Bytes(32, 9)),
        kmc::abort_request(5),
    };
    // Certificate signing requests with every extension and the subject.
    const ParamSet named = with(
        ec,
        {Param::bytes(tag::CERT_SUBJECT, std::string("CN=fuzz, O=Org")),
         Param::bytes(tag::EXTENDED_KEY_USAGE, std::string("serverAuth,clientAuth")),
         Param::bytes(tag::SUBJECT_ALT_NAME, std::string("dNSName=a.b,iPAddress=10.0.0.1,iPAddress=1:0:0:0:0:0:0:2")),
         Param::bytes(tag::PLUV_CREATOR_ID, std::string("u_a")),
         Param::bytes(tag::PLUV_ADMINISTRATOR_IDS, std::string("a_b,,c")),
         Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("*")), Param::u32(tag::KEY_USAGE_OVERRIDE, 0x84)});
    // `named` is the EC set plus subject, extension and accessor fields, so the signing request
    // made from this blob can draw on all of them.
    Bytes named_blob = blob_of(kmc::generate_request(named));
    reqs.push_back(
        kmc::csr_request(named_blob, {Param::bytes(tag::ATTESTATION_CHALLENGE, std::string("challenge")),
                                      Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                                      Param::bytes(tag::ATTESTATION_ID_SERIAL, Bytes(32, 's')),
                                      Param::bytes(tag::ATTESTATION_ID_IMEI, Bytes(32, 'i')),
                                      Param::bytes(tag::ATTESTATION_ID_DEVICE, std::string("ID_Attestation:OK"))}));
    reqs.push_back(kmc::csr_request(rsa_blob));
    kmc::Request c19;
    c19.cmd = 19;
    c19.bin0 = Bytes{1, 2};
    reqs.push_back(c19);
    kmc::Request c18;
    c18.cmd = 18;
    c18.set_int0(0);
    c18.bin0 = Bytes(64, 0x3c);
    reqs.push_back(c18);

    // The device-unique key (plain and wrapped report) and attest requests
    // with a provisioned EC key set and with the device-unique key.
    const Bytes imei(32, 'i'), serial(32, 's');
    // Kept in a variable because it is used twice: as a seed, and in the call below whose answer
    // supplies the device-unique key for the attest seed.
    kmc::Request uak = kmc::uak_request(Bytes{'m', 'o', 'd', 'e', 'l'}, Bytes(32, 0x48), Bytes(15, '3'));
    reqs.push_back(uak);
    reqs.push_back(kmc::uak_request(Bytes{'m'}, Bytes(32, 0x48), Bytes(15, '3'), 1));
    auto uak_answer = client().call(uak);
    // Points into `uak_answer`, so that answer must stay alive and unchanged until the attest
    // request has been built. Null when the call failed or the parameter is absent.
    const kmc::Param *uak_blob =
        uak_answer && uak_answer->par ? kmc::find_param(*uak_answer->par, tag::ATTEST_EC_KEY_BLOB) : nullptr;
    // This fresh key has two roles: it is the provisioned EC attestation key, with a self-signed
    // certificate, and it signs the certificate of the device-unique key.
    bssl::UniquePtr<EC_KEY> issuer_ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    bssl::UniquePtr<EVP_PKEY> issuer(EVP_PKEY_new());
    bssl::UniquePtr<EVP_PKEY> uak_key(uak_answer && uak_answer->bin0 ? uak_public_key(*uak_answer->bin0) : nullptr);
    // The code below dereferences `uak_blob->b` and both keys without further tests, so all of
    // them are checked together here.
    if (!issuer_ec || !EC_KEY_generate_key(issuer_ec.get()) || !issuer ||
        !EVP_PKEY_set1_EC_KEY(issuer.get(), issuer_ec.get()) || uak_blob == nullptr || !uak_blob->b || !uak_key) {
        std::fprintf(stderr, "fuzz_seeds: no attestation keys\n");
        return 1;
    }
    // Each attestation key's certificate holds that key.
    Bytes issuer_cert = seed_certificate(issuer.get(), issuer.get(), imei, serial);
    // Holds the device-unique public key taken from the report but is signed by `issuer`, since
    // only the public half of that key is available here.
    Bytes uak_cert = seed_certificate(uak_key.get(), issuer.get(), imei, serial);
    Bytes gak_ec_blob = seed_gak_ec_blob(issuer_ec.get());
    const ParamSet challenge = {Param::bytes(tag::ATTESTATION_CHALLENGE, std::string("fuzz challenge"))};
    // The key blob and the certificate belong to the same key, `issuer`.
    reqs.push_back(kmc::attest_request(
        ec_blob,
        with(challenge, {Param::bytes(tag::GAK_EC_KEY, gak_ec_blob), Param::bytes(tag::GAK_EC_CERT, issuer_cert),
                         Param::u64(tag::ACTIVE_DATETIME, 1700000000000ull),
                         Param::u64(tag::USAGE_EXPIRE_DATETIME, 1800000000000ull)})));
    // IMEI and serial are the values hashed into the UID of `uak_cert`; with other bytes the
    // certificate's UID would no longer agree with the request.
    reqs.push_back(kmc::attest_request(
        rsa_blob,
        with(challenge, {Param::bytes(tag::UAK_KEY, *uak_blob->b), Param::bytes(tag::UAK_CERT, uak_cert),
                         Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                         Param::bytes(tag::ATTESTATION_ID_IMEI, imei), Param::bytes(tag::ATTESTATION_ID_SERIAL, serial),
                         Param::boolean(tag::RESET_SINCE_ID_ROTATION)})));
    // Tries the two attest requests just added, found as the last two entries, so nothing may be
    // pushed between them and this loop.
    for (size_t k = reqs.size() - 2; k < reqs.size(); k++) {
        auto a = client().call(reqs[k]);
        if (!a || a->err != 0) {
            std::fprintf(stderr, "fuzz_seeds: attest seed %zu answers %lld\n", k,
                         a ? static_cast<long long>(a->err) : 1LL);
            return 1;
        }
    }

    // Sequences: a begin, then updates and a finish (or an abort) on the
    // handle it answers.
    const uint64_t h = fuzzta::kHandleMarker;
    auto begin = [&](uint32_t purpose, const Bytes &blob, const ParamSet &p) {
        return kmc::begin_request(purpose, blob, with(p, now));
    };
    // Builds the common three steps. All input goes through the update and the finish brings none;
    // `sig` is the signature for a verify, and `update_par` carries update parameters such as the
    // associated data for GCM.
    auto run = [&](kmc::Request b, const Bytes &in, const std::optional<Bytes> &sig = std::nullopt,
                   const std::optional<ParamSet> &update_par = std::nullopt) {
        return std::vector<kmc::Request>{b, kmc::update_request(h, in, update_par),
                                         kmc::finish_request(h, Bytes{}, sig)};
    };
    // The same text goes into the wrapped input and into the SECURE_OBJECT parameter of the begin,
    // and the two have to be equal for the input to match its operation.
    const std::string so_extra = "fuzz secure object";
    // clang-format off
    std::vector<std::vector<kmc::Request>> seqs = {
        run(begin(kmc::ENCRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                             Param::u32(tag::MAC_LENGTH, 128)})),
            Bytes(32, 1), std::nullopt, ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 1))}),
        run(begin(kmc::DECRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                             Param::u32(tag::MAC_LENGTH, 128), Param::bytes(tag::NONCE, Bytes(12, 4))})),
            Bytes(48, 2)),
        run(begin(kmc::ENCRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC), Param::u32(tag::PADDING, kmc::PAD_PKCS7)})),
            Bytes(20, 3)),
        run(begin(kmc::DECRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC), Param::u32(tag::PADDING, kmc::PAD_PKCS7),
                             Param::bytes(tag::NONCE, Bytes(16, 5))})),
            Bytes(32, 4)),
        run(begin(kmc::ENCRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_CTR), Param::u32(tag::PADDING, kmc::PAD_NONE),
                             Param::bytes(tag::NONCE, Bytes(16, 6))})),
            Bytes(33, 5)),
        run(begin(kmc::ENCRYPT, aes_blob,
                  with(app, {Param::u32(tag::BLOCK_MODE, kmc::MODE_ECB), Param::u32(tag::PADDING, kmc::PAD_NONE)})),
            Bytes(32, 6)),
        run(begin(kmc::SIGN, hmac_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)}),
            Bytes(40, 7)),
        run(begin(kmc::VERIFY, hmac_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)}), Bytes(40, 7), Bytes(32, 8)),
        run(begin(kmc::SIGN, ec_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)}), Bytes(64, 9)),
        run(begin(kmc::SIGN, ec_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_NONE)}), Bytes(40, 10)),
        run(begin(kmc::VERIFY, ec_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)}), Bytes(64, 9), Bytes(72, 0x30)),
        run(begin(kmc::SIGN, ec_blob,
                  {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::bytes(tag::SECURE_OBJECT, so_extra)}),
            wrapped(Bytes(32, 11), so_extra)),
        run(begin(kmc::SIGN, rsa_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PSS)}),
            Bytes(100, 12)),
        run(begin(kmc::SIGN, rsa_blob,
                  {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN),
                   Param::bytes(tag::SECURE_OBJECT, so_extra)}),
            wrapped(Bytes(32, 13), so_extra)),
        run(begin(kmc::SIGN, rsa_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_NONE), Param::u32(tag::PADDING, kmc::PAD_NONE)}),
            Bytes(128, 1)),
        run(begin(kmc::VERIFY, rsa_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PSS)}),
            Bytes(100, 12), Bytes(128, 14)),
        run(begin(kmc::DECRYPT, rsa_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP)}),
            Bytes(128, 15)),
        run(kmc::begin_request(kmc::ENCRYPT, rsa_blob,
                               {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP)}),
            Bytes(20, 16)),
        run(begin(kmc::ENCRYPT, rsa_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_NONE), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_ENCRYPT)}),
            Bytes(20, 17)),
        {begin(kmc::SIGN, hmac_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)}),
         kmc::update_request(h, Bytes(8, 1)), kmc::abort_request(h), kmc::update_request(h, Bytes(8, 1))},
    };
    // clang-format on

    // Requests that reach the accessor-rule check, the unique id, the FIPS
    // 186-4 generator, password decryption and a token whose MAC verifies.
    // Each is run once here and must answer its code.
    std::vector<std::pair<kmc::Request, int64_t>> checked;
    const ParamSet sign_hmac = {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)};

    // A key with accessor patterns: begins whose identities match (as
    // sequences) and begins that are refused -30 (no match, a wildcard among
    // the identities, no identities).
    Bytes pluv_blob = blob_of(kmc::generate_request(
        with(hmac, {Param::boolean(tag::PLUV_ENFORCED),
                    Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("u[1..5]_app,*_svc,user_*,*#x,,a"))})));
    // Appends the caller's identities to the signing parameters; the key holds the patterns and
    // the begin holds the names tested against them.
    auto accessor = [&](const std::string &ids) {
        return with(sign_hmac, {Param::bytes(tag::PLUV_ACCESSOR_IDS, ids)});
    };
    // 3 lies in the range of u[1..5]_app, so this identity matches.
    seqs.push_back(run(begin(kmc::SIGN, pluv_blob, accessor("u3_app")), Bytes(40, 18)));
    // b_svc fits the pattern *_svc although an empty item and zz come before it in the list.
    seqs.push_back(run(begin(kmc::SIGN, pluv_blob, accessor(",zz,b_svc")), Bytes(40, 19)));
    // 7 is outside 1..5, "user" lacks the underscore that user_* asks for, and "u*" contains a
    // wildcard itself.
    for (const char *ids : {"u7_app", "user", "u*"})
        checked.push_back({begin(kmc::SIGN, pluv_blob, accessor(ids)), -30});
    checked.push_back({begin(kmc::SIGN, pluv_blob, sign_hmac), -30});

    // A key with a unique id, attested with the provisioned EC key.
    const ParamSet uid_app = {Param::bytes(tag::APPLICATION_ID, std::string("uid-app"))};
    // The application id given here binds the key, so the attest request below repeats `uid_app`.
    Bytes uid_blob =
        blob_of(kmc::generate_request(with(ec, with(uid_app, {Param::u64(tag::CREATION_DATETIME, 1700000000000ull),
                                                              Param::boolean(tag::INCLUDE_UNIQUE_ID)}))));
    checked.push_back(
        {kmc::attest_request(uid_blob, with(challenge, with(uid_app, {Param::bytes(tag::GAK_EC_KEY, gak_ec_blob),
                                                                      Param::bytes(tag::GAK_EC_CERT, issuer_cert),
                                                                      Param::boolean(tag::RESET_SINCE_ID_ROTATION)}))),
         0});

    // A 2048-bit RSA key with exponent 65537: the FIPS 186-4 generator.
    checked.push_back({kmc::generate_request(rsa.set(Param::u32(tag::KEY_SIZE, 2048))), 0});

    // The password command: encrypt, then decrypt with the right password
    // and with a wrong one (both derivations tried).
    using kmc::password_request;
    // The password must stay the first element: the wrong-password case below replaces it by its
    // index.
    const ParamSet secret = {Param::bytes(tag::EKEY_BLOB_PASSWORD, std::string("fuzz password")),
                             Param::bytes(tag::EKEY_BLOB_SALT, std::string("fuzz salt")),
                             Param::bytes(tag::EKEY_BLOB_IV, Bytes(12, 0x1f))};
    // 1 selects encryption and 0 decryption. The answer has the ciphertext in `bin0` and the
    // authentication tag in `bin1`, and both are needed to build the decrypt requests, hence the
    // check that follows.
    kmc::Request sealing = password_request(1, Bytes(32, 0x2e), secret);
    auto sealed = client().call(sealing);
    if (!sealed || sealed->err != 0 || !sealed->bin0 || !sealed->bin1) {
        std::fprintf(stderr, "fuzz_seeds: the password command does not encrypt\n");
        return 1;
    }
    // Goes straight into `reqs`, as its answer has just been checked.
    reqs.push_back(sealing);
    const Param auth_tag = Param::bytes(tag::EKEY_BLOB_AUTH_TAG, *sealed->bin1);
    checked.push_back({password_request(0, *sealed->bin0, with(secret, {auth_tag})), 0});
    ParamSet wrong = with(secret, {auth_tag});
    // Overwrites the entry in place, because `with` would leave both passwords in the set. Salt,
    // IV and tag stay right, so only the password can cause the refusal.
    wrong[0] = Param::bytes(tag::EKEY_BLOB_PASSWORD, std::string("wrong password"));
    checked.push_back({password_request(0, *sealed->bin0, wrong), -33});

    // Auth tokens under the fuzzer's gatekeeper key (its setting is 64 hex
    // digits '8'): one that authenticates the user of a key with a timeout
    // at begin, and one that only has its MAC checked on a key that needs
    // none.
    const uint64_t sid = 0x5eed;
    // Builds a 69-byte token: 37 bytes of fields and a 32-byte MAC. The user id is written at 9
    // with its low byte first, so 0x5eed gives ed 5e; the type at 25 and the timestamp at 29 have
    // the high byte first, so type 2 gives 00 00 00 02. Bytes 0 to 8 and 17 to 24 stay zero.
    auto token = [](uint64_t user_id, uint32_t type, uint64_t timestamp) {
        // 64 hex digits '8' are 32 bytes of 0x88. This must follow the gatekeeper_key setting in
        // fuzzta::start, or the MAC no longer verifies.
        const Bytes key(32, 0x88);
        Bytes t(69, 0);
        for (int k = 0; k < 8; k++) t[9 + k] = static_cast<uint8_t>(user_id >> (8 * k));
        for (int k = 0; k < 4; k++) t[25 + k] = static_cast<uint8_t>(type >> (24 - 8 * k));
        for (int k = 0; k < 8; k++) t[29 + k] = static_cast<uint8_t>(timestamp >> (56 - 8 * k));
        unsigned mac_len = 0;
        // Covers bytes 0 to 36 and is written right behind them, so the fields must be complete
        // before this call.
        HMAC(EVP_sha256(), key.data(), key.size(), t.data(), 37, t.data() + 37, &mac_len);
        return t;
    };
    // Issued in 2023; the timeout (all ones, in seconds) lasts past 2100.
    const Bytes tok = token(sid, 2, 1700000000000ull);
    // `with` can only add, so the HMAC set is copied without NO_AUTH_REQUIRED; what remains is a
    // key that needs the user's authentication.
    ParamSet user_auth;
    for (const Param &p : hmac)
        if (p.tag != tag::NO_AUTH_REQUIRED) user_auth.push_back(p);
    // The secure id and the authentication type are those in `tok`, and both must agree for the
    // token to authorise the begin.
    Bytes auth_blob = blob_of(
        kmc::generate_request(with(user_auth, {Param::u64(tag::USER_SECURE_ID, sid), Param::u32(tag::USER_AUTH_TYPE, 2),
                                               Param::u32(tag::AUTH_TIMEOUT, 0xFFFFFFFFu)})));
    seqs.push_back(
        run(begin(kmc::SIGN, auth_blob, with(sign_hmac, {Param::bytes(tag::AUTH_TOKEN, tok)})), Bytes(40, 20)));
    seqs.push_back(
        run(begin(kmc::SIGN, hmac_blob, with(sign_hmac, {Param::bytes(tag::AUTH_TOKEN, tok)})), Bytes(40, 21)));

    // No seed file exists yet, so an unexpected answer leaves the directory untouched. Requests
    // that pass join `reqs` and are written as single inputs, the expected refusals included.
    for (const auto &c : checked) {
        auto a = client().call(c.first);
        if (!a || a->err != c.second) {
            std::fprintf(stderr, "fuzz_seeds: seed of command %lld answers %lld, not %lld\n",
                         static_cast<long long>(c.first.cmd), a ? static_cast<long long>(a->err) : 1LL,
                         static_cast<long long>(c.second));
            return 1;
        }
        reqs.push_back(c.first);
    }

    // Legacy blobs for upgrade: the writer's well-formed blobs with the
    // application id and data they are bound to, and its crafted ones.
    if (argc > 2) {
        std::string legacy = argv[2];
        const ParamSet bound = {Param::bytes(tag::APPLICATION_ID, std::string("legacy-app")),
                                Param::bytes(tag::APPLICATION_DATA, std::string("legacy-data"))};
        // An upgrade has to present the values a blob is bound to: "rsa" gets only the application
        // id, bound[0]; "hmac" and "aes_bound" get id and data; other names get no parameters.
        for (const auto &name : read_lines(legacy + "/valid.txt")) {
            ParamSet p;
            if (name == "rsa") p = {bound[0]};
            if (name == "hmac" || name == "aes_bound") p = bound;
            reqs.push_back(kmc::upgrade_request(read_file(legacy + "/" + name + ".bin"), p));
        }
        // The crafted blobs go in without parameters, and no answer is expected or checked for
        // them.
        for (const auto &name : read_lines(legacy + "/cases.txt"))
            reqs.push_back(kmc::upgrade_request(read_file(legacy + "/" + name + ".bin")));
    }
    if (argc > 3) {
        // The id begins with zero bytes, so the string made from it below is given its length;
        // built as a C string it would be empty.
        static const char kPeerTa[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'M', 'O', 'R', 'V', 'E', 'X'};
        Bytes keybox = read_file(argv[3]);
        reqs.push_back(kmc::install_keybox_request(keybox));
        reqs.push_back(kmc::install_keybox_request(wrapped(keybox, std::string(kPeerTa, sizeof kPeerTa)), true));
    }

    // One counter names all the files, so the sequences are numbered on from the single requests.
    size_t n = 0;
    auto write = [&](const Bytes &input) {
        std::ofstream f(dir + "/seed_" + std::to_string(n++), std::ios::binary);
        f.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
    };
    // Also runs on through the sequences, so each request written has its own pid.
    int64_t pid = 1;
    // By reference, since the pid set here must still be there when the DER seeds are encoded from
    // the same requests. append_request puts the 16-bit length in front and cuts a request at
    // 65535 bytes.
    for (auto &r : reqs) {
        r.pid = pid++;
        Bytes input;
        fuzzta::append_request(&input, kmc::encode_request(r));
        write(input);
    }
    // The DER fuzzer's seeds: each request's DER and the key blobs.
    if (argc > 4) {
        // These files hold bare DER with no length in front, because the DER fuzzer reads its
        // whole input as one object.
        std::string der_dir = argv[4];
        size_t k = 0;
        auto write_der = [&](const Bytes &b) {
            std::ofstream f(der_dir + "/der_" + std::to_string(k++), std::ios::binary);
            f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        };
        for (const auto &r : reqs) write_der(kmc::encode_request(r));
        for (const Bytes *b : {&aes_blob, &hmac_blob, &ec_blob, &rsa_blob}) write_der(*b);
    }
    int dead = 0;
    for (auto &s : seqs) {
        Bytes input;
        for (auto &r : s) {
            r.pid = pid++;
            fuzzta::append_request(&input, kmc::encode_request(r));
        }
        write(input);
        // A seed only helps when its begin and first update are served.
        auto answers = fuzzta::run_sequence(input.data(), input.size(), [](Bytes &f) { return fuzzta::invoke(f); });
        // Later answers are not looked at: a verify with a made-up signature may be refused at
        // finish, and one sequence updates after its abort on purpose.
        for (size_t k = 0; k < 2; k++) {
            int64_t err = k < answers.size() ? answer_err(answers[k]) : 1;
            if (err != 0) {
                std::fprintf(stderr, "fuzz_seeds: sequence seed_%zu: request %zu answers %lld\n", n - 1, k,
                             static_cast<long long>(err));
                dead++;
                // Counts a sequence once, even when its update fails because its begin did.
                break;
            }
        }
    }
    std::printf("fuzz_seeds: %zu seeds (%zu sequences), blobs of %zu/%zu/%zu/%zu bytes\n", n, seqs.size(),
                aes_blob.size(), hmac_blob.size(), ec_blob.size(), rsa_blob.size());
    // Empty blobs are reported only here, after all files are written, so a result of 1 means the
    // corpus is on disk but should not be relied on. `named_blob` is tested although the line
    // above does not print its size.
    return aes_blob.empty() || hmac_blob.empty() || ec_blob.empty() || rsa_blob.empty() || named_blob.empty() ||
                   dead > 0
               ? 1
               : 0;
}
