// The host's key derivation: HKDF-SHA256 (RFC 5869), what stands in for the
// TEE OS's hardware KDF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// HKDF-SHA256 of `ikm` with `salt` and `info` into out (out_len bytes, at most
// 255 * 32). The SHA-256 compression runs on the processor's SHA extensions
// when it has them (the crypto library of this build computes it in plain
// code), else the library's HKDF does the whole derivation; the bytes are
// the same. Any pointer may be null with its length 0. False only for an
// out_len of 0 or above the bound, or when the library fails.
bool hkdf_sha256(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                 size_t salt_len, const uint8_t *info, size_t info_len);

// The same derivation through the library's HKDF alone (for the tests).
bool hkdf_sha256_library(uint8_t *out, size_t out_len, const uint8_t *ikm, size_t ikm_len, const uint8_t *salt,
                         size_t salt_len, const uint8_t *info, size_t info_len);

}  // namespace host
