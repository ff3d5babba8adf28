// The ECIES fuzzer's input and its run: the two ECIES handlers, which no
// command id reaches, called the way the entry calls a command handler, on a
// fixed recipient key.
//
// Input: a selector byte, then a KM_INDATA DER (trailing bytes make it
// undecodable, as at the entry). Selector bit 0 clear: the sending side,
// swd_ecies_encrypt; set: the receiving side, swd_ecies_decrypt, whose
// request gets the recipient's key blob in `key` when it carries none. The
// recipient is a P-256 key of a fixed scalar, imported into the TA once per
// process, unbound (no application id or data).
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>

#include "attest/km_ecies.h"
#include "client/kmcommands.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/tz_entry.h"
#include "fuzz/fuzz_sequence.h"
#include "keys/km_key_objects.h"
#include "platform/host/host_session.h"

namespace fuzzta {

constexpr uint8_t kEciesEncrypt = 0;
constexpr uint8_t kEciesDecrypt = 1;

// The recipient's EC key, from its fixed scalar; null on failure.
inline bssl::UniquePtr<EVP_PKEY> ecies_recipient_key() {
    static const uint8_t kScalar[32] = {0x5e, 0xc1, 0xe5, 0x0f, 0x22, 0x7a, 0x31, 0x9d, 0x44, 0x08, 0x6b,
                                        0xd3, 0x17, 0x92, 0xa0, 0x3c, 0x58, 0xe4, 0x71, 0x0b, 0xc6, 0x2f,
                                        0x93, 0x4a, 0x1d, 0x80, 0x65, 0xb7, 0x39, 0xfe, 0x02, 0x6d};
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    bssl::UniquePtr<BIGNUM> d(BN_bin2bn(kScalar, sizeof kScalar, nullptr));
    const EC_GROUP *group = ec ? EC_KEY_get0_group(ec.get()) : nullptr;
    bssl::UniquePtr<EC_POINT> q(group != nullptr ? EC_POINT_new(group) : nullptr);
    bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!d || !q || !pkey || !EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, nullptr) ||
        !EC_KEY_set_private_key(ec.get(), d.get()) || !EC_KEY_set_public_key(ec.get(), q.get()) ||
        !EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get()))
        return nullptr;
    return pkey;
}

// The recipient's private key as PKCS#8 (private) or its public key as
// SubjectPublicKeyInfo; empty on failure.
inline Bytes ecies_recipient_der(bool private_key) {
    bssl::UniquePtr<EVP_PKEY> pkey = ecies_recipient_key();
    bssl::ScopedCBB cbb;
    uint8_t *der = nullptr;
    size_t len = 0;
    if (!pkey || !CBB_init(cbb.get(), 256) ||
        !(private_key ? EVP_marshal_private_key(cbb.get(), pkey.get())
                      : EVP_marshal_public_key(cbb.get(), pkey.get())) ||
        !CBB_finish(cbb.get(), &der, &len))
        return {};
    bssl::UniquePtr<uint8_t> owned(der);
    return Bytes(der, der + len);
}

// The recipient's key blob: the fixed key imported through `invoke` (the
// TA's entry, on a configured TA); empty when the import fails.
inline Bytes ecies_import_recipient(const Invoke &invoke) {
    kmc::Request r = kmc::import_request(
        kmc::FORMAT_PKCS8, ecies_recipient_der(true),
        {kmc::Param::u32(kmc::tag::ALGORITHM, kmc::ALG_EC), kmc::Param::u32(kmc::tag::PURPOSE, kmc::DERIVE_KEY),
         kmc::Param::boolean(kmc::tag::NO_AUTH_REQUIRED)});
    r.pid = 1;
    Bytes frame = kmc::encode_request_frame(r);
    Bytes out = invoke(frame);
    CBS der = answer_der(out);
    auto a = kmc::decode_response(CBS_data(&der), CBS_len(&der));
    return a && a->err == 0 && a->bin1 ? *a->bin1 : Bytes{};
}

// Runs one input on its handler as the entry runs a command (inside the
// per-request key-object list, the answer written into a frame, then the
// messages, log lines, key objects and error queue released); returns the
// output buffer (kFrameBufSize bytes), or nothing when the input holds no
// request. `recipient` is the blob for a receiving side without `key`.
inline Bytes run_ecies(const uint8_t *data, size_t size, const Bytes &recipient) {
    if (size < 1) return {};
    const bool decrypt = (data[0] & 1) != 0;
    // An exact-size copy of the DER, so a read past it is caught.
    Bytes der(data + 1, data + size);
    const uint8_t *p = der.data();
    km::InDataPtr in(d2i_KM_INDATA(nullptr, &p, static_cast<long>(der.size())));
    if (!in || p != der.data() + der.size()) {
        km_log_free();
        ERR_clear_error();
        return {};
    }
    if (decrypt && in->key == nullptr) {
        in->key = ASN1_OCTET_STRING_new();
        if (in->key == nullptr || !ASN1_OCTET_STRING_set(in->key, recipient.data(), static_cast<int>(recipient.size())))
            return {};
    }
    Bytes frame(host::kFrameBufSize);
    km::OutDataPtr out(KM_OUTDATA_new());
    if (out && out->pid != nullptr && ASN1_STRING_copy(out->pid, in->pid) && km_key_objects_init() == 0) {
        int r = decrypt ? swd_ecies_decrypt(in.get(), out.get()) : swd_ecies_encrypt(in.get(), out.get());
        swd_set_outdata(out.get(), frame.data(), frame.size(), r);
    }
    out.reset();
    in.reset();
    km_log_free();
    km_key_objects_clean();
    ERR_clear_error();
    return frame;
}

}  // namespace fuzzta
