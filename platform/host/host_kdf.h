// The host's key derivation: HKDF-SHA256 (RFC 5869), what stands in for the
// TEE OS's hardware KDF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// HKDF-SHA256 of `ikm` with `salt` and `info` into out (out_len bytes, at most
// 255 * 32), on Nettle's HMAC, whose state stays on the stack (no heap
// allocation per derivation) and which uses the processor's SHA extensions
// where it has them; the bytes are those of the crypto library's HKDF. Any
// pointer may be null with its length 0. False only for an out_len of 0 or
// above the bound.
bool hkdf_sha256(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len,
                 const uint8_t *info, size_t info_len);

// The same derivation through the library's HKDF alone (for the tests).
bool hkdf_sha256_library(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                         size_t salt_len, const uint8_t *info, size_t info_len);

}  // namespace host
