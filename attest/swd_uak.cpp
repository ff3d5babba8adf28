// The device-unique attestation key: a new P-384 key, its attestation key
// blob and validation token, and the signed TLV report.
#include "attest/swd_uak.h"

#include <string.h>

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>

#include "attest/swd_attest_keys.h"
#include "base/km_bytes.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/swd_handlers.h"
#include "core/tz_adapter.h"
#include "keys/km_hal.h"

namespace {

// Owner, algorithm and item kind are separate parts of one type value and are combined with OR.
constexpr uint32_t kUakEntryType = PROV_KEY_OWNER_UAK | PROV_KEY_ALG_EC | PROV_KEY_ITEM_PRIVATE;
// Ample for this curve: a DER ECDSA signature with P-384 takes at most 104 bytes.
constexpr uint32_t kSigBufLen = 512;
constexpr uint32_t kDigestLen = 32;

// The payload length: little-endian, after the start byte.
uint32_t payload_len(const uint8_t *buf) { return km_get_le16(buf + 1); }

// The DER that `i2d` writes for `obj`, in a new wiped buffer, into *out; 0,
// or -1 after logging, under the function name `func`, `no_der` (no length,
// or another length the second time) or `no_memory`.
template <class T>
int der_into(const char *func, int (*i2d)(const T *, uint8_t **), const T *obj, const char *no_der,
             const char *no_memory, km::WipedBuffer *out) {
    // With a null output, i2d only reports the length; the second call does the writing.
    int n = i2d(obj, nullptr);
    km::WipedBuffer b(n > 0 ? static_cast<size_t>(n) : 0);
    // i2d moves the pointer it is given past the bytes it wrote, so it gets this copy and the
    // buffer keeps its own start.
    uint8_t *w = b.data();
    // Tested before the buffer, because a failed length query also leaves the buffer empty and
    // would otherwise be reported as a memory failure.
    if (n <= 0) {
        KM_LOG_ERR_AS(func, no_der);
        return -1;
    }
    if (!b) {
        KM_LOG_ERR_AS(func, no_memory);
        return -1;
    }
    if (i2d(obj, &w) != n) {
        KM_LOG_ERR_AS(func, no_der);
        return -1;
    }
    *out = std::move(b);
    return 0;
}

// The new key's private key (SEC1 ECPrivateKey DER) and public key
// (SubjectPublicKeyInfo DER).
int km_generate_der_encoded_ec(km::WipedBuffer *priv, km::WipedBuffer *pub) {
    // Stays an error unless both encodings succeed, so each failing branch below only has to log.
    int rc = KM_ERROR_UNKNOWN_ERROR;
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_secp384r1));
    bssl::UniquePtr<EVP_PKEY> pkey;
    if (!ec) {
        KM_LOG_ERR("%sEC_KEY_new_by_curve_name() failed");
    } else if (!EC_KEY_generate_key(ec.get())) {
        KM_LOG_ERR("%sEC_KEY_generate_key() failed");
    } else if (!(pkey.reset(EVP_PKEY_new()), pkey)) {
        KM_LOG_ERR("%spkey new fail");
    } else if (!EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get())) {
        // set1 takes its own reference to the EC key, so both smart pointers can release theirs
        // independently.
        KM_LOG_ERR("%sEC to EVP fail");
    } else {
        // Both encodings go into locals first: if the public one fails, the caller's buffers are
        // untouched.
        km::WipedBuffer p, q;
        if (der_into(__func__, i2d_ECPrivateKey, ec.get(), "%si2d_ECPrivateKey fail", "%sprivate allocation fail",
                     &p) == 0 &&
            der_into(__func__, i2d_PUBKEY, pkey.get(), "%si2d_PUBKEY fail", "%spublic allocation fail", &q) == 0) {
            *priv = std::move(p);
            *pub = std::move(q);
            rc = 0;
        }
    }
    if (rc != 0) KM_LOG_ERR("%skm_generate_der_encoded_ec halret = %d", rc);
    return rc;
}

uint32_t octets_len(const ASN1_OCTET_STRING *s) { return static_cast<uint32_t>(s->length); }

// The key, its blob and token, and the outer report.
int keymaster_generate_uak(const KM_INDATA *in, km::WipedBuffer *report, km::WipedBuffer *blob,
                           km::WipedBuffer *token) {
    km::WipedBuffer priv, pub;
    int r = km_generate_der_encoded_ec(&priv, &pub);
    if (r != 0) return r;

    // The entry only borrows the private key bytes, so priv must stay alive until the set has been
    // sealed.
    prov_key_blob entry = {kUakEntryType, 1, 0, static_cast<uint32_t>(priv.size()), priv.data()};
    prov_key_blob_set set = {1, &entry};
    km_blob blob_out = {nullptr, 0}, token_out = {nullptr, 0};
    if ((r = seal_attestation_key_set(&set, &blob_out, &token_out)) != 0) return r;
    // Both results get an owner at once, so the early returns below release them.
    km::WipedBuffer new_blob(blob_out.data, blob_out.len);
    km::WipedBuffer new_token(token_out.data, token_out.len);

    km::WipedBuffer inner(TLV_BUF_SIZE);
    if (!inner) {
        KM_LOG_ERR("%sallocation error");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    if (tlvInit(inner.data()) != 0) {
        KM_LOG_ERR("%stlvInit error");
        return KM_ERROR_UAK_REPORT_FAILED;
    }
    // The table order is the order of the entries in the report. The request's bin0, bin1 and key
    // must be non-null, as their fields are read directly. An empty one is no error: tlvAdd skips
    // it with 0, and the report simply lacks that entry.
    struct {
        uint8_t tag;
        const uint8_t *data;
        uint32_t len;
        const char *line;
    } const items[] = {
        {TLV_MODEL_NAME, in->bin0->data, octets_len(in->bin0), "%stlvAdd: TLV_MODEL_NAME add error"},
        {TLV_CERT, pub.data(), static_cast<uint32_t>(pub.size()), "%stlvAdd: TLV_CERT add error"},
        {TLV_HUID, in->bin1->data, octets_len(in->bin1), "%stlvAdd: TLV_HUID add error"},
        {TLV_IMEI, in->key->data, octets_len(in->key), "%stlvAdd: TLV_IMEI add error"},
    };
    for (const auto &it : items) {
        if (tlvAdd(inner.data(), it.tag, it.data, it.len) != 0) {
            KM_LOG_ERR(it.line);
            return KM_ERROR_UAK_REPORT_FAILED;
        }
    }
    // Taken after the last append, since it includes the 3 header bytes; the same length is used
    // for hashing and for embedding.
    uint32_t inner_len = tlvLen(inner.data());
    uint8_t digest[kDigestLen];
    // Goes in as the capacity and comes back as the length written, which must be exactly 32.
    uint32_t digest_len = sizeof digest;
    if (hal_digest_proceed(KM_DIGEST_SHA_2_256, inner.data(), inner_len, digest, &digest_len) != 0 ||
        digest_len != sizeof digest) {
        KM_LOG_ERR("%sfail during hashing message");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    uint8_t sig[kSigBufLen];
    uint32_t sig_len = sizeof sig;
    if (km_ec_sign_with_der(priv.data(), static_cast<uint32_t>(priv.size()), digest, sizeof digest, sig, &sig_len) !=
        0) {
        KM_LOG_ERR("%sfail during ec sign message");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // Signing was the last use of the private key, so it is dropped before the remaining steps.
    // From here on entry.data no longer points to a live key.
    priv.reset();

    km::WipedBuffer outer(TLV_BUF_SIZE);
    if (!outer) {
        KM_LOG_ERR("%sfail during tz_malloc");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (tlvInit(outer.data()) != 0) {
        KM_LOG_ERR("%stlvInit error");
        return KM_ERROR_UAK_REPORT_FAILED;
    }
    // The inner report goes in with its start byte and length, exactly the bytes that were hashed,
    // so a verifier can hash this entry's value as it stands.
    if (tlvAdd(outer.data(), TLV_SIGNED_DATA_BLOB, inner.data(), inner_len) != 0) {
        KM_LOG_ERR("%stlvAdd: TLV_SIGNED_DATA_BLOB add error");
        return KM_ERROR_UAK_REPORT_FAILED;
    }
    // Inner report and signature must share the outer payload of 2044 bytes. With a 104-byte
    // signature and two 3-byte entry headers, the inner report can be at most 1934 bytes. Its own
    // header, four entry headers and the 120-byte public key take 135, which leaves 1799 for model
    // name, HUID and IMEI together.
    if (tlvAdd(outer.data(), TLV_SIGNATURE, sig, sig_len) != 0) {
        KM_LOG_ERR("%stlvAdd: TLV_SIGNATURE add error");
        return KM_ERROR_UAK_REPORT_FAILED;
    }
    *report = std::move(outer);
    *blob = std::move(new_blob);
    *token = std::move(new_token);
    return 0;
}

// Returns km_add_tag's result, where 1 means success, unlike the 0 used elsewhere here.
int add_bytes(STACK_OF(KM_PARAM) *set, uint32_t tag, const km::WipedBuffer &b) {
    km_blob v = {b.data(), static_cast<uint32_t>(b.size())};
    return km_add_tag(set, tag, &v, 0);
}

}  // namespace

extern "C" {

int tlvInit(uint8_t *buf) {
    if (buf == nullptr) {
        KM_LOG_ERR("%sAllocated TLV buffer too small");
        return -2;
    }
    // Zeroing also sets the payload length to 0, so tlvLen of a fresh report is 3.
    memset(buf, 0, TLV_BUF_SIZE);
    buf[0] = TLV_START_BYTE;
    return 0;
}

// On an empty report, 5 data bytes put the tag at offset 3, the length at 4 and 5 and the data at
// 6 to 10; the payload length becomes 8 and tlvLen gives 11.
int tlvAdd(uint8_t *buf, uint8_t tag, const uint8_t *data, uint32_t len) {
    if (buf == nullptr) {
        KM_LOG_ERR("%stlvAdd: Bad pointer to TLV buffer");
        return -2;
    }
    if (data == nullptr || len == 0) {
        KM_LOG_ERR("%stlvAdd: Skip zero size or bad pointer to data block for TLV buffer");
        return 0;
    }
    // Bounding len first also keeps the 32-bit sum in the fit check below from wrapping.
    if (len > TLV_MAX_PAYLOAD) {
        KM_LOG_ERR("%stlvAdd: TLV len = %u exceeds max transfer size = %d", len, static_cast<int>(TLV_MAX_PAYLOAD + 1));
        return -2;
    }
    if (buf[0] != TLV_START_BYTE) {
        KM_LOG_ERR("%stlvAdd: Not valid TLV start tag");
        return -2;
    }
    uint32_t p = payload_len(buf);
    // The 6 is the report header plus the entry header, 3 bytes each.
    if (p + len + 6 > TLV_BUF_SIZE) {
        KM_LOG_ERR("%stlvAdd: TLV len is smaller that data requested to add");
        return -2;
    }
    uint8_t *e = buf + TLV_HEADER_LEN + p;
    e[0] = tag;
    km_put_le16(e + 1, static_cast<uint16_t>(len));
    memcpy(e + 3, data, len);
    uint32_t np = p + len + 3;
    // Reached only when p + len is exactly 2042: the entry then fills the buffer to its last byte,
    // but the payload would be 2045. One byte less is accepted.
    if (np >= TLV_MAX_PAYLOAD + 1) {
        KM_LOG_ERR("%stlvAdd: updated TLV len exceeds max transfer size");
        return -22;
    }
    // The header is updated last, so a refused entry leaves the earlier report valid.
    km_put_le16(buf + 1, static_cast<uint16_t>(np));
    return 0;
}

uint32_t tlvLen(const uint8_t *buf) { return payload_len(buf) + TLV_HEADER_LEN; }

// The sign of an ASN1_INTEGER is kept in its type, not its data, so a negative value counts as
// non-zero too.
int swd_peer_wrapped(const ASN1_INTEGER *int0) {
    // Any non-zero magnitude byte.
    for (int k = 0; int0 != nullptr && k < int0->length; k++)
        if (int0->data[k] != 0) return 1;
    return 0;
}

int swd_generate_uak(KM_INDATA *in, KM_OUTDATA *out) {
    km::WipedBuffer report, blob, token;
    int r = keymaster_generate_uak(in, &report, &blob, &token);
    if (r != 0) {
        KM_LOG_ERR("%skeymaster_generate_uak error %d", r);
        return r;
    }
    // Points into report or, after wrapping, into wrapped; both must outlive the copy into bin0.
    const uint8_t *answer = report.data();
    uint32_t answer_len = tlvLen(report.data());
    km_blob wrapped = {nullptr, 0};
    if (swd_peer_wrapped(in->int0)) {
        km_blob plain = {report.data(), answer_len};
        km_blob extra = {const_cast<uint8_t *>(swd_peer_ta_uuid), SWD_PEER_TA_UUID_LEN};
        int w = tz_wrap_object(&plain, &wrapped, &extra);
        if (w != 0) {
            KM_LOG_ERR("%stz_wrap_object failed. %d", w);
            return KM_ERROR_UNKNOWN_ERROR;
        }
        answer = wrapped.data;
        answer_len = wrapped.len;
    }
    // Without wrapping this owns nothing, as wrapped is still null and 0.
    km::WipedBuffer wrapped_owner(wrapped.data, wrapped.len);
    km::ParamSetPtr par(sk_KM_PARAM_new_null());
    if (!par) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (add_bytes(par.get(), KM_TAG_ATTEST_EC_KEY_BLOB, blob) != 1 ||
        add_bytes(par.get(), KM_TAG_ATTEST_EC_TOKEN, token) != 1) {
        KM_LOG_ERR("%skm_add_tag() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The last step that can fail, so bin0 needs no cleanup path of its own.
    ASN1_OCTET_STRING *bin0 = km_set_ASN1_OCTET_STRING(answer, answer_len);
    if (bin0 == nullptr) {
        KM_LOG_ERR("%skm_set_ASN1_OCTET_STRING() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The old values are freed only now; release then hands the new set to out, so par does not
    // free it as well.
    sk_KM_PARAM_pop_free(out->par, KM_PARAM_free);
    out->par = par.release();
    ASN1_OCTET_STRING_free(out->bin0);
    out->bin0 = bin0;
    return 0;
}

}  // extern "C"
