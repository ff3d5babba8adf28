/*
 * Scoped ownership for function bodies: the owners every layer of the TA
 * uses, the crypto module included. Part of the base below every layer.
 *
 * Library objects use bssl::UniquePtr and the library's scoped contexts
 * (bssl::ScopedEVP_CIPHER_CTX, bssl::ScopedCBB, ...). This header adds the
 * owners of TEE heap buffers and of secrets, with one wiping owner for key
 * material:
 *
 *   km::WipedOctets   an ASN1_OCTET_STRING whose bytes are zeroed first
 *                     (km::wipe_free_octets; km::wipe_octets zeroes only)
 *   km::WipedBuffer   a TEE_Malloc buffer of known length, zeroed first
 *   km::SecretBn      a BIGNUM holding a secret, freed with BN_clear_free
 *   km::HeapBytes     a TEE_Malloc buffer that holds nothing secret
 *   km::wipe_free_slot  wipes and frees the octet string a record's field
 *                     owns (the same wiping deleter) and empties the field
 *
 * The owners of the service's message types are in core/km_scoped.h. The C
 * interfaces stay C-shaped: a function that hands ownership to its caller
 * releases the pointer (release()) at the point of transfer.
 */
#ifndef KM_OWNERS_H
#define KM_OWNERS_H

#ifdef __cplusplus

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/mem.h>

#include "platform/include/tee_internal_api.h"

namespace km {

/* Zeroes a string's bytes, keeping the string (the free callbacks of the
 * messages use it before the library frees). Null is a no-op. */
inline void wipe_octets(ASN1_STRING *s) {
    if (s != nullptr && s->data != nullptr && s->length > 0) OPENSSL_cleanse(s->data, static_cast<size_t>(s->length));
}

/* Zeroes an octet string's bytes, then frees it. Null is a no-op. */
inline void wipe_free_octets(ASN1_OCTET_STRING *s) {
    if (s == nullptr) return;
    wipe_octets(s);
    ASN1_OCTET_STRING_free(s);
}

/* The one wiping deleter: octet strings holding key material or plaintext. */
struct WipeOctetsDeleter {
    void operator()(ASN1_OCTET_STRING *s) const { wipe_free_octets(s); }
};

/* Wipes and frees the octet string a record's field owns, and empties the
 * field. slot must not be null; a null *slot is a no-op. */
inline void wipe_free_slot(ASN1_OCTET_STRING **slot) {
    wipe_free_octets(*slot);
    *slot = nullptr;
}

/* Frees a TEE_Malloc buffer without wiping it. */
struct TeeFreeDeleter {
    void operator()(void *p) const { TEE_Free(p); }
};

/* Owner of an octet string that holds key material or plaintext: its bytes
 * are zeroed before it is freed. */
using WipedOctets = std::unique_ptr<ASN1_OCTET_STRING, WipeOctetsDeleter>;
/* Copies of tag values and buffers that are not key material (texts,
 * challenges, ciphertext). */
using HeapBytes = std::unique_ptr<uint8_t, TeeFreeDeleter>;

/* Private scalars and exponents: zeroed, then freed. */
struct ClearBnDeleter {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, ClearBnDeleter>;

/* A TEE_Malloc buffer of len bytes that is zeroed before TEE_Free. Owns
 * data; len is the number of bytes to wipe (the allocated size). */
class WipedBuffer {
public:
    WipedBuffer() = default;
    /* Takes ownership of a TEE_Malloc buffer of len bytes (may be null). */
    WipedBuffer(uint8_t *data, size_t len) : data_(data), len_(len) {}
    /* Allocates len zero-filled bytes; data() is null when that fails. */
    explicit WipedBuffer(size_t len)
        : data_(static_cast<uint8_t *>(TEE_Malloc(len, 0))), len_(data_ != nullptr ? len : 0) {}
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    WipedBuffer(WipedBuffer &&o) noexcept : data_(o.data_), len_(o.len_) { o.data_ = nullptr, o.len_ = 0; }
    WipedBuffer &operator=(WipedBuffer &&o) noexcept {
        if (this != &o) {
            reset();
            data_ = o.data_, len_ = o.len_;
            o.data_ = nullptr, o.len_ = 0;
        }
        return *this;
    }
    ~WipedBuffer() { reset(); }

    uint8_t *data() const { return data_; }
    size_t size() const { return len_; }
    explicit operator bool() const { return data_ != nullptr; }

    /* Gives up ownership: the caller wipes and frees. */
    uint8_t *release() {
        uint8_t *p = data_;
        data_ = nullptr, len_ = 0;
        return p;
    }
    /* Wipes and frees the buffer now. */
    void reset() {
        if (data_ == nullptr) return;
        OPENSSL_cleanse(data_, len_);
        TEE_Free(data_);
        data_ = nullptr, len_ = 0;
    }

private:
    uint8_t *data_ = nullptr;
    size_t len_ = 0;
};

}  // namespace km

#endif /* __cplusplus */

#endif /* KM_OWNERS_H */
