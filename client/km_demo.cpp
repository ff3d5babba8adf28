// km-demo: a real session with the TA through km-host.
//
// Usage: km-demo [path/to/km-host]
// It starts km-host as a child process, sends it requests built with the
// client library and prints what the TA answered. The TA's own log lines
// appear on km-host's standard error.
#include <openssl/base64.h>
#include <openssl/bytestring.h>
#include <openssl/digest.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/kmcommands.h"

namespace {

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

// The directory part of argv0 is kept and the program name replaced: "out/km-demo" gives
// "out/km-host", a plain "km-demo" gives "./km-host", and "/km-demo" gives "/km-host".
std::string default_host_path(const char *argv0) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/km-host";
}

// An empty optional means that no response came back at all, which is kept apart from a response
// that carries an error code. A refusal is an expected result in several steps of the demo, so
// this only prints and never stops the run.
void show(const char *what, const std::optional<kmc::Response> &r) {
    if (!r) {
        std::printf("%-52s no answer\n", what);
        return;
    }
    std::printf("%-52s err %lld\n", what, static_cast<long long>(r->err));
}

// Returns nullptr for a tag outside this list; show_characteristics then prints the number
// instead, so a new tag needs no entry here to be displayed.
const char *tag_name(uint32_t t) {
    switch (t) {
    case tag::PURPOSE: return "PURPOSE";
    case tag::ALGORITHM: return "ALGORITHM";
    case tag::KEY_SIZE: return "KEY_SIZE";
    case tag::BLOCK_MODE: return "BLOCK_MODE";
    case tag::DIGEST: return "DIGEST";
    case tag::PADDING: return "PADDING";
    case tag::EC_CURVE: return "EC_CURVE";
    case tag::RSA_PUBLIC_EXPONENT: return "RSA_PUBLIC_EXPONENT";
    case tag::NO_AUTH_REQUIRED: return "NO_AUTH_REQUIRED";
    case tag::ORIGIN: return "ORIGIN";
    case tag::OS_VERSION: return "OS_VERSION";
    case tag::OS_PATCHLEVEL: return "OS_PATCHLEVEL";
    case tag::MIN_MAC_LENGTH: return "MIN_MAC_LENGTH";
    default: return nullptr;
    }
}

void show_characteristics(const ParamSet &set) {
    for (const auto &p : set) {
        const char *name = tag_name(p.tag);
        // An unnamed tag is split into four bytes, highest first, so that the hex text reads like
        // the number itself: 0x90000001 becomes the bytes 90, 00, 00, 01.
        std::string n =
            name ? name
                 : "tag 0x" + kmc::to_hex(Bytes{static_cast<uint8_t>(p.tag >> 24), static_cast<uint8_t>(p.tag >> 16),
                                                static_cast<uint8_t>(p.tag >> 8), static_cast<uint8_t>(p.tag)});
        if (p.b) {
            std::printf("    %-22s %zu bytes\n", n.c_str(), p.b->size());
        } else {
            // The 64-bit reading is tried first and the 32-bit one is the fallback; a parameter
            // that yields neither prints as 0.
            auto v = p.as_u64();
            std::printf("    %-22s %llu\n", n.c_str(),
                        static_cast<unsigned long long>(v ? *v : p.as_u32().value_or(0)));
        }
    }
}

// Base64 text in lines of 64 characters. A 91-byte P-256 key encodes to 124 characters, so it
// prints as one line of 64 and one of 60.
void print_pem(const Bytes &der) {
    size_t len = 0;
    // The length from EVP_EncodedLength counts the terminating NUL that EVP_EncodeBlock writes, so
    // the string has room for it and is cut back at that NUL before printing.
    EVP_EncodedLength(&len, der.size());
    std::string b64(len, '\0');
    EVP_EncodeBlock(reinterpret_cast<uint8_t *>(&b64[0]), der.data(), der.size());
    b64.resize(b64.find('\0') == std::string::npos ? b64.size() : b64.find('\0'));
    std::printf("-----BEGIN PUBLIC KEY-----\n");
    for (size_t k = 0; k < b64.size(); k += 64) std::printf("%s\n", b64.substr(k, 64).c_str());
    std::printf("-----END PUBLIC KEY-----\n");
}

constexpr uint64_t kNow = 1800000000000ull;  // the caller's clock, for validity dates

// begin + update + finish; nullopt when a step fails.
std::optional<kmc::Response> run_operation(kmc::Client &c, uint32_t purpose, const Bytes &blob, ParamSet p,
                                           const Bytes &input, const std::optional<Bytes> &signature = std::nullopt,
                                           ParamSet *begin_out = nullptr) {
    // p is the function's own copy, so callers can pass the same set to several operations without
    // the time tag piling up in it.
    p.push_back(Param::u64(tag::CURRENT_DATETIME, kNow));
    auto b = c.call(kmc::begin_request(purpose, blob, p));
    // A failing step's own response is returned as it stands, so show prints that step's error
    // code. The result is empty only when the call gave no answer; callers therefore have to look
    // at err as well.
    if (!b || b->err != 0 || !b->long0) return b;
    // Parameters that the TA chose at begin, such as a GCM nonce, reach the caller only through
    // this pointer. It is left untouched when begin fails or returns none.
    if (begin_out && b->par) *begin_out = *b->par;
    // The whole input goes into one update; finish then gets empty data, plus the signature when
    // the purpose is VERIFY.
    auto u = c.call(kmc::update_request(*b->long0, input));
    if (!u || u->err != 0) return u;
    auto f = c.call(kmc::finish_request(*b->long0, Bytes{}, signature));
    // Output can come from both update and finish, so the two parts are joined in that order and
    // the caller sees one continuous result. When update returned nothing, finish's own output
    // stays as it is.
    if (f && u->bin0) {
        Bytes all = *u->bin0;
        if (f->bin0) all.insert(all.end(), f->bin0->begin(), f->bin0->end());
        f->bin0 = all;
    }
    return f;
}

// Verifies a signature with the exported public key, outside the TA.
bool verify_outside(const Bytes &spki, const Bytes &msg, const Bytes &sig) {
    CBS cbs;
    CBS_init(&cbs, spki.data(), spki.size());
    // A key that does not parse gives false, the same result as a wrong signature.
    EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
    if (pkey == nullptr) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // SHA-256 is fixed here for every key type, the P-384 device key included. No padding is set,
    // so an RSA key is checked with the library's default, PKCS#1 v1.5, which matches the padding
    // the demo signs with; a PSS signature would fail here.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// Each block depends only on its own key, so one that fails is shown and the next still runs. A
// blob is empty when its generation failed in main; its requests are sent all the same and their
// result is printed.
void operations(kmc::Client &c, const Bytes &ec_blob, const Bytes &ec_pub, const Bytes &rsa_blob, const Bytes &rsa_pub,
                const Bytes &aes_blob) {
    // The text is 43 bytes long, so with a 128-bit tag the GCM result below is 43 + 16 = 59 bytes.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const Bytes msg(text.begin(), text.end());

    // AES-256-GCM: the TA makes the nonce and returns it with the handle.
    ParamSet gcm = {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                    Param::u32(tag::MAC_LENGTH, 128)};
    ParamSet begin_par;
    auto enc = run_operation(c, kmc::ENCRYPT, aes_blob, gcm, msg, std::nullopt, &begin_par);
    show("AES-256-GCM encrypt", enc);
    const kmc::Param *nonce = kmc::find_param(begin_par, tag::NONCE);
    if (enc && enc->err == 0 && enc->bin0 && nonce && nonce->b) {
        std::printf("  nonce %s, ciphertext and tag %zu bytes\n", kmc::to_hex(*nonce->b).c_str(), enc->bin0->size());
        // The nonce is not part of the ciphertext, so decryption has to be given the one that
        // begin returned, next to the same mode, padding and tag length.
        ParamSet dec_par = gcm;
        dec_par.push_back(Param::bytes(tag::NONCE, *nonce->b));
        auto dec = run_operation(c, kmc::DECRYPT, aes_blob, dec_par, *enc->bin0);
        show("AES-256-GCM decrypt", dec);
        if (dec && dec->bin0)
            std::printf("  plaintext back: \"%s\"\n", std::string(dec->bin0->begin(), dec->bin0->end()).c_str());
        // The tag sits at the end of the data, so changing the last byte leaves the ciphertext
        // intact and damages only the tag. This decryption is meant to end with a non-zero err.
        Bytes bad = *enc->bin0;
        bad.back() ^= 1;
        show("AES-256-GCM decrypt with one flipped tag bit", run_operation(c, kmc::DECRYPT, aes_blob, dec_par, bad));
    }

    // HMAC-SHA-256.
    ParamSet hmac_key = {Param::u32(tag::ALGORITHM, kmc::ALG_HMAC),   Param::u32(tag::KEY_SIZE, 256),
                         Param::u32(tag::PURPOSE, kmc::SIGN),         Param::u32(tag::PURPOSE, kmc::VERIFY),
                         Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MIN_MAC_LENGTH, 128),
                         Param::boolean(tag::NO_AUTH_REQUIRED)};
    // The key accepts MACs from 128 bits up, while the operation below asks for the full 256,
    // which gives a 32-byte MAC.
    auto hk = c.call(kmc::generate_request(hmac_key));
    show("generate HMAC-SHA-256 key", hk);
    if (hk && hk->err == 0 && hk->bin1) {
        ParamSet op = {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)};
        auto mac = run_operation(c, kmc::SIGN, *hk->bin1, op, msg);
        show("HMAC sign", mac);
        if (mac && mac->bin0) {
            std::printf("  MAC %s\n", kmc::to_hex(*mac->bin0).c_str());
            // For VERIFY the MAC travels as the signature argument of finish and the message goes
            // through update as it did for signing; the verdict is the err value.
            show("HMAC verify", run_operation(c, kmc::VERIFY, *hk->bin1, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)},
                                              msg, *mac->bin0));
        }
    }

    // RSA and ECDSA signatures, checked outside the TA with the exported keys.
    auto rsa_sig = run_operation(
        c, kmc::SIGN, rsa_blob,
        {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN)}, msg);
    show("RSA-2048 PKCS#1 v1.5 SHA-256 sign", rsa_sig);
    if (rsa_sig && rsa_sig->bin0)
        std::printf("  verified with the exported public key: %s\n",
                    verify_outside(rsa_pub, msg, *rsa_sig->bin0) ? "yes" : "NO");
    auto ec_sig = run_operation(c, kmc::SIGN, ec_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)}, msg);
    show("ECDSA P-256 SHA-256 sign", ec_sig);
    if (ec_sig && ec_sig->bin0)
        std::printf("  verified with the exported public key: %s\n",
                    verify_outside(ec_pub, msg, *ec_sig->bin0) ? "yes" : "NO");

    // RSA-OAEP round trip: encrypt with the public key in the TA, decrypt with
    // the private key in the TA.
    ParamSet oaep_key = {Param::u32(tag::ALGORITHM, kmc::ALG_RSA),    Param::u32(tag::KEY_SIZE, 2048),
                         Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537), Param::u32(tag::PURPOSE, kmc::ENCRYPT),
                         Param::u32(tag::PURPOSE, kmc::DECRYPT),      Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
                         Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP), Param::boolean(tag::NO_AUTH_REQUIRED)};
    auto ok = c.call(kmc::generate_request(oaep_key));
    show("generate RSA-2048 OAEP key", ok);
    if (ok && ok->err == 0 && ok->bin1) {
        // One parameter set serves both directions, since digest and padding must agree between
        // them. The 43-byte text fits in one block: a 2048-bit key with SHA-256 OAEP takes at most
        // 256 - 2 * 32 - 2 = 190 bytes.
        ParamSet op = {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP)};
        auto ct = run_operation(c, kmc::ENCRYPT, *ok->bin1, op, msg);
        show("RSA-OAEP (SHA-256, MGF1-SHA-1) encrypt", ct);
        if (ct && ct->bin0) {
            auto pt = run_operation(c, kmc::DECRYPT, *ok->bin1, op, *ct->bin0);
            show("RSA-OAEP decrypt", pt);
            if (pt && pt->bin0)
                std::printf("  plaintext back: \"%s\"\n", std::string(pt->bin0->begin(), pt->bin0->end()).c_str());
        }
    }
}

// ---- Device-unique key and attestation ----

struct TlvEntry {
    // The value is a copy of the report's bytes, so an entry stays valid after the report is gone,
    // and a nested report can be parsed from it.
    uint8_t tag;
    Bytes value;
};

// The entries of a TLV report (start byte 0xFE, u16 little-endian length,
// entries {tag, u16 length, value}); false when it does not parse.
bool parse_tlv(const Bytes &r, std::vector<TlvEntry> *out) {
    // The length must cover exactly what follows the three header bytes, so trailing bytes are
    // refused. FE 04 00 01 01 00 AA passes, as 4 + 3 = 7 bytes, and gives one entry with tag 1 and
    // value AA. FE 00 00 is valid and has no entries.
    if (r.size() < 3 || r[0] != 0xFE || static_cast<size_t>(r[1] | r[2] << 8) + 3 != r.size()) return false;
    for (size_t p = 3; p < r.size();) {
        // This check has to come before the one on the value: sizes are unsigned, and with fewer
        // than three bytes left the subtraction of 3 below would wrap to a huge number and let any
        // length pass.
        if (r.size() - p < 3) return false;
        size_t n = r[p + 1] | r[p + 2] << 8;
        if (r.size() - p - 3 < n) return false;
        // Entries are added as they are found, so after a false return out may already hold the
        // ones before the bad entry.
        out->push_back({r[p], Bytes(r.begin() + p + 3, r.begin() + p + 3 + n)});
        p += 3 + n;
    }
    return true;
}

// The caller owns the returned key and must free it; nullptr means that the bytes did not parse.
EVP_PKEY *parse_spki(const Bytes &spki) {
    CBS cbs;
    CBS_init(&cbs, spki.data(), spki.size());
    return EVP_parse_public_key(&cbs);
}

std::string b64url(const uint8_t *data, size_t len) {
    size_t n = 0;
    EVP_EncodedLength(&n, len);
    std::string s(n, '\0');
    EVP_EncodeBlock(reinterpret_cast<uint8_t *>(&s[0]), data, len);
    // Cuts off the NUL that EVP_EncodeBlock wrote. A 32-byte digest gives 45 bytes of buffer and
    // 44 characters of text.
    s.resize(s.find('\0'));
    // Only the two characters that differ in the URL alphabet are replaced; the "=" padding stays,
    // so a 32-byte digest still ends in one.
    for (char &ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return s;
}

// What a provisioning service does with the report: a certificate for the
// device-unique key, signed by the service's own CA key, whose UID ties the
// key to the device's IMEI and serial number.
Bytes issue_uak_certificate(EVP_PKEY *uak, EVP_PKEY *ca, const Bytes &imei, const Bytes &serial) {
    // The hash runs over both IDs with their zero padding, 32 + 32 = 64 bytes as attestation
    // passes them. They must be the same bytes that the attest request carries, or the UID would
    // name another device.
    Bytes ids = imei;
    ids.insert(ids.end(), serial.begin(), serial.end());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(ids.data(), ids.size(), digest);
    // "UAK_V1", the service's own text, ":" at index 26, then the hashed IDs.
    std::string uid = "UAK_V1-demo-provisioning-1:" + b64url(digest, sizeof digest);

    // The certificate is built in one chain of && that stops at the first failure, allocations
    // included. The order matters at the end: the CA flag is set before its extension is encoded,
    // and signing comes last because the signature covers all the other fields.
    bssl::UniquePtr<X509> x(X509_new());
    bssl::UniquePtr<X509_NAME> subject(X509_NAME_new()), issuer(X509_NAME_new());
    bssl::UniquePtr<ASN1_OCTET_STRING> ski(ASN1_OCTET_STRING_new());
    bssl::UniquePtr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
    // Holds the SHA-1 of the public key, which becomes the subject key identifier. It can be
    // computed only after the key has been set in the certificate.
    uint8_t md[SHA_DIGEST_LENGTH];
    unsigned md_len = 0;
    auto text = [](const char *s) { return reinterpret_cast<const uint8_t *>(s); };
    bool ok =
        x && subject && issuer && ski && bc && X509_set_version(x.get(), X509_VERSION_3) &&
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42) &&
        X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_ASC, text("km-demo provisioning CA"), -1, -1, 0) &&
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC, text("km-demo device-unique key"), -1, -1, 0) &&
        X509_NAME_add_entry_by_NID(subject.get(), NID_userId, MBSTRING_ASC, text(uid.c_str()), -1, -1, 0) &&
        X509_set_subject_name(x.get(), subject.get()) && X509_set_issuer_name(x.get(), issuer.get()) &&
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600) && X509_set_pubkey(x.get(), uak) &&
        X509_pubkey_digest(x.get(), EVP_sha1(), md, &md_len) && ASN1_OCTET_STRING_set(ski.get(), md, md_len) &&
        X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
        (bc->ca = 0xFF, X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1) &&
        X509_sign(x.get(), ca, EVP_sha256()) > 0;
    // An empty result stands for any failure; the unique pointers release whatever had been built.
    if (!ok) return {};
    uint8_t *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is copied and then
    // released with OPENSSL_free.
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Command 17 on the unconfigured TA: the report's signature checked with
// the P-384 key it carries, and the blob's token.
struct UakResult {
    // The two are filled at different points: spki once the report parses, blob only when the
    // answer also carries a key blob and a long enough token. An empty blob is therefore what
    // tells attestation to do nothing.
    Bytes blob, spki;
};

UakResult device_unique_key(kmc::Client &c, const Bytes &imei15) {
    UakResult out;
    const std::string model = "vornkeep-demo";
    // The demo has no hardware ID to send, so it uses the SHA-256 of the IMEI text as the HUID.
    Bytes huid(SHA256_DIGEST_LENGTH);
    SHA256(imei15.data(), imei15.size(), huid.data());
    auto r = c.call(kmc::uak_request(Bytes(model.begin(), model.end()), huid, imei15));
    show("command 17: device-unique key (unconfigured TA)", r);
    if (!r || r->err != 0 || !r->bin0 || !r->par) return out;
    std::vector<TlvEntry> outer, inner;
    // The report is nested: the outer one holds the inner report and its signature, the inner one
    // the four fields. Entries are taken by position, so both counts must be exact, and the outer
    // count is tested before outer[0] is used.
    if (!parse_tlv(*r->bin0, &outer) || outer.size() != 2 || !parse_tlv(outer[0].value, &inner) || inner.size() != 4) {
        std::printf("  report does not parse\n");
        return out;
    }
    std::printf("  TLV report: %zu bytes, inner report %zu bytes (model, key, HUID, IMEI)\n", r->bin0->size(),
                outer[0].value.size());
    out.spki = inner[1].value;
    // The signature covers the inner report's bytes without the three-byte entry header that wraps
    // them in the outer report.
    std::printf("  report signature verified with the P-384 key it carries: %s\n",
                verify_outside(out.spki, outer[0].value, outer[1].value) ? "yes" : "NO");
    const kmc::Param *blob = kmc::find_param(*r->par, tag::ATTEST_EC_KEY_BLOB);
    const kmc::Param *token = kmc::find_param(*r->par, tag::ATTEST_EC_TOKEN);
    // The token is a 32-byte SHA-256 digest of the blob followed by a signature, so it needs more
    // than 32 bytes for the signature part to exist.
    if (!blob || !blob->b || !token || !token->b || token->b->size() <= 32) return out;
    out.blob = *blob->b;
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(out.blob.data(), out.blob.size(), d);
    bool digest_ok = Bytes(d, d + 32) == Bytes(token->b->begin(), token->b->begin() + 32);
    // verify_outside hashes the blob itself, so the signature is checked against the blob and not
    // against the digest stored in the token. Both results are only printed; the blob is returned
    // either way.
    bool sig_ok = verify_outside(out.spki, out.blob, Bytes(token->b->begin() + 32, token->b->end()));
    std::printf("  attestation key blob %zu bytes; validation token: digest %s, signature %s\n", out.blob.size(),
                digest_ok ? "matches" : "DIFFERS", sig_ok ? "verified" : "NOT verified");
    return out;
}

// Plays the provisioning service and then the caller: it certifies the device-unique key, has the
// TA attest the EC key with it and checks the returned certificate against that same key.
void attestation(kmc::Client &c, const UakResult &uak, const Bytes &imei15, const Bytes &ec_blob) {
    if (uak.blob.empty()) return;
    bssl::UniquePtr<EVP_PKEY> uak_key(parse_spki(uak.spki));
    // The CA key is made anew on each run and lives only in this function, so the provisioning
    // certificate differs from run to run.
    bssl::UniquePtr<EC_KEY> ca_ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    bssl::UniquePtr<EVP_PKEY> ca(EVP_PKEY_new());
    if (!uak_key || !ca_ec || !EC_KEY_generate_key(ca_ec.get()) || !ca || !EVP_PKEY_set1_EC_KEY(ca.get(), ca_ec.get()))
        return;
    // The device IDs of the check: 32 bytes each.
    Bytes imei(32, 0), serial(32, 0);
    // The 15 IMEI characters fill the front of the field and 17 zero bytes follow. std::copy does
    // not check the target, so neither ID may be longer than 32 bytes.
    std::copy(imei15.begin(), imei15.end(), imei.begin());
    const std::string sn = "DEMO-SERIAL-0001";
    std::copy(sn.begin(), sn.end(), serial.begin());
    Bytes cert = issue_uak_certificate(uak_key.get(), ca.get(), imei, serial);
    std::printf("  provisioning: a certificate for the device-unique key, %zu bytes\n", cert.size());
    const std::string challenge = "km-demo attestation challenge";
    ParamSet p = {Param::bytes(tag::UAK_KEY, uak.blob),
                  Param::bytes(tag::UAK_CERT, cert),
                  Param::bytes(tag::ATTESTATION_KEY_SELECTOR, std::string("quorlin")),
                  Param::bytes(tag::ATTESTATION_CHALLENGE, challenge),
                  Param::bytes(tag::ATTESTATION_ID_IMEI, imei),
                  Param::bytes(tag::ATTESTATION_ID_SERIAL, serial)};
    // The request carries the key, its certificate and both IDs together, because the
    // certificate's UID was derived from exactly these two 32-byte values.
    auto a = c.call(kmc::attest_request(ec_blob, p));
    show("attest the EC P-256 key with the device-unique key", a);
    if (!a || a->err != 0 || !a->bin0) return;
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate
    // variable.
    const uint8_t *q = a->bin0->data();
    bssl::UniquePtr<X509> leaf(d2i_X509(nullptr, &q, static_cast<long>(a->bin0->size())));
    if (!leaf) return;
    char subject[128], issuer[160];
    // X509_NAME_oneline cuts the text to the size of the buffer, so a long name may print
    // shortened.
    X509_NAME_oneline(X509_get_subject_name(leaf.get()), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(leaf.get()), issuer, sizeof issuer);
    // The numeric identifier of the Android key attestation extension. The second argument makes
    // the library accept only the dotted form, not a name.
    bssl::UniquePtr<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.4.1.11129.2.1.17", 1));
    // The encoded version counts from zero, so a version 3 certificate returns 2 and prints as 3.
    std::printf("  certificate %zu bytes, version %ld, serial %ld\n  subject %s\n  issuer  %s\n", a->bin0->size(),
                X509_get_version(leaf.get()) + 1, ASN1_INTEGER_get(X509_get0_serialNumber(leaf.get())), subject,
                issuer);
    std::printf("  key description extension: %s; %d extensions; attested by %s\n",
                X509_get_ext_by_OBJ(leaf.get(), oid.get(), -1) >= 0 ? "present" : "MISSING",
                X509_get_ext_count(leaf.get()), a->long0 && *a->long0 == 0 ? "the device-unique key" : "a GAK");
    std::printf("  certificate signature verified with the device-unique key: %s\n",
                X509_verify(leaf.get(), uak_key.get()) == 1 ? "yes" : "NO");
    // The same key and challenge, but with no device-unique key, certificate, selector or IDs, to
    // show how the TA answers when it is given no attestation key.
    ParamSet again = {Param::bytes(tag::ATTESTATION_CHALLENGE, challenge)};
    show("attest again without an attestation key", c.call(kmc::attest_request(ec_blob, again)));
}

}  // namespace

// The order of the steps is part of the demo: requests to the unconfigured TA come first, then
// configure, then key generation, operations and attestation, and the malformed frame last.
int main(int argc, char **argv) {
    // Line buffering sends each line out as it is finished, also when the output is a pipe.
    // Otherwise the results would come out in blocks, out of step with the TA's log lines on
    // standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string host = argc > 1 ? argv[1] : default_host_path(argv[0]);
    // main keeps its own reference to the transport, since it later sends a raw frame and ends the
    // child process without going through the client.
    auto transport = std::make_shared<kmc::ProcessTransport>(host);
    kmc::Client client(transport);
    std::printf("km-demo: session with %s\n", host.c_str());

    kmc::Request unknown;
    unknown.cmd = 6;
    show("command 6 (no such command)", client.call(unknown));
    ParamSet aes = {Param::u32(tag::ALGORITHM, kmc::ALG_AES),   Param::u32(tag::KEY_SIZE, 256),
                    Param::u32(tag::PURPOSE, kmc::ENCRYPT),     Param::u32(tag::PURPOSE, kmc::DECRYPT),
                    Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                    Param::u32(tag::MIN_MAC_LENGTH, 128),       Param::boolean(tag::NO_AUTH_REQUIRED)};
    show("generate key before configure", client.call(kmc::generate_request(aes)));
    const std::string imei_text = "356938035643809";
    const Bytes imei(imei_text.begin(), imei_text.end());
    // This has to run before configure, as it shows the command on an unconfigured TA. The result
    // is kept until attestation, after the ordinary keys exist.
    UakResult uak = device_unique_key(client, imei);

    // Configure: the TA reads the boot state and builds its root of trust.
    show("configure (OS 14.0.0, patch level 2026-12)", client.call(kmc::configure_request(140000, 202612)));

    struct Key {
        const char *name;
        ParamSet params;
        // Chooses the export test: the public key is exported and printed for true, while for
        // false a raw export is tried that the TA is expected to refuse.
        bool asymmetric;
    };
    // The position in this array is the index into blobs and pubs, which operations and
    // attestation receive by number: 0 is EC, 1 is RSA and 2 is AES. A change of order or count
    // must be carried over to those arrays and calls.
    const Key keys[] = {
        {"EC P-256",
         {Param::u32(tag::ALGORITHM, kmc::ALG_EC), Param::u32(tag::EC_CURVE, kmc::CURVE_P256),
          Param::u32(tag::PURPOSE, kmc::SIGN), Param::u32(tag::PURPOSE, kmc::VERIFY),
          Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::boolean(tag::NO_AUTH_REQUIRED)},
         true},
        {"RSA-2048",
         {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::KEY_SIZE, 2048),
          Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537), Param::u32(tag::PURPOSE, kmc::SIGN),
          Param::u32(tag::PURPOSE, kmc::VERIFY), Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
          Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN), Param::u32(tag::PADDING, kmc::PAD_RSA_PSS),
          Param::boolean(tag::NO_AUTH_REQUIRED)},
         true},
        {"AES-256", aes, false},
    };
    Bytes blobs[3], pubs[3];
    int idx = 0;
    for (const auto &k : keys) {
        // The index advances before anything can fail, so a key that is skipped by the continue
        // below leaves its slot empty and does not shift the later ones.
        int me = idx++;
        auto g = client.call(kmc::generate_request(k.params));
        std::string what = std::string("generate ") + k.name;
        show(what.c_str(), g);
        if (!g || g->err != 0 || !g->bin1) continue;
        blobs[me] = *g->bin1;
        std::printf("  key blob: %zu bytes\n", g->bin1->size());
        auto ch = client.call(kmc::characteristics_request(*g->bin1));
        show("  get key characteristics", ch);
        if (ch && ch->par) show_characteristics(*ch->par);
        if (k.asymmetric) {
            auto ex = client.call(kmc::export_request(kmc::FORMAT_X509, *g->bin1));
            show("  export public key (X.509)", ex);
            if (ex && ex->bin0) {
                pubs[me] = *ex->bin0;
                print_pem(*ex->bin0);
            }
        } else {
            show("  export a non-exportable key (refused)",
                 client.call(kmc::export_request(kmc::FORMAT_RAW, *g->bin1)));
        }
    }

    operations(client, blobs[0], pubs[0], blobs[1], pubs[1], blobs[2]);
    attestation(client, uak, imei, blobs[0]);

    // The header announces three content bytes but only two follow, and those start an integer of
    // one byte that is not there, so the request cannot be decoded.
    Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    // The client builds its frames from Request objects, so these bytes are framed by hand and
    // sent through the transport. The answer is not decoded; only its size is printed.
    Bytes answer = transport->roundtrip(kmc::make_frame(garbage));
    std::printf("%-52s %zu-byte answer frame\n", "undecodable request", answer.size());

    // Comes after the last request, because it ends the session with km-host and collects its exit
    // status.
    int status = transport->finish();
    std::printf("km-host exited with status %d\n", status);
    // The exit code reflects only how km-host ended; an error code or a "NO" printed above does
    // not change it.
    return status == 0 ? 0 : 1;
}
