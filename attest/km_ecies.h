/*
 * ECIES key agreement over the NIST curves P-224, P-256, P-384 and P-521.
 *
 * The sending side makes an ephemeral key pair on the recipient's curve and
 * derives a symmetric key from the ECDH secret with the recipient's public
 * key; the receiving side recomputes the same key from its EC key blob and
 * the sender's ephemeral public key. Either side returns the derived key as a
 * new key blob (origin DERIVED), exactly as key import would. There is no
 * message encryption or MAC here: the derived key is used through begin,
 * update and finish like any other key.
 *
 * Key derivation from Z, by KM_TAG_KDF:
 *   0  none: the L-byte shared secret is the start of the key, the rest zero
 *      (the key may not be shorter than L)
 *   1  HKDF with SHA-256 (RFC 5869), a salt of 32 zero bytes, empty info
 *   2  ISO 18033-2 KDF1 with SHA-1      3  KDF1 with SHA-256 (counters from 0)
 *   4  ISO 18033-2 KDF2 with SHA-1      5  KDF2 with SHA-256 (counters from 1)
 * Z is the shared secret (the x-coordinate of the ECDH point, L bytes, L the
 * field length), preceded with KM_TAG_ECIES_SINGLE_HASH_MODE by the
 * ephemeral public key as an uncompressed point (2L + 1 bytes).
 *
 * Every buffer that holds Z, a KDF block or the derived key is wiped before
 * it is freed or goes out of scope, on every path.
 *
 * Functions answer 0 or a negative Keymaster error code (core/km_errors.h)
 * and log every failure at "ERR".
 */
#ifndef KM_ECIES_H
#define KM_ECIES_H

#include <stdint.h>

#include <openssl/ec_key.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the derived-key buffer: keys of more than 2048 bits are refused. */
#define KM_ECIES_KEY_BUF_LEN 256u

/* Longest ephemeral SubjectPublicKeyInfo the sending side returns. */
#define KM_ECIES_PUBKEY_MAX_LEN 8192u

/*
 * The two handlers (command-handler shape, no command id: the command table
 * does not route them). They fill the answer like key import: `bin1` the new
 * key blob, `par` its characteristics with ORIGIN 1 (DERIVED).
 *
 * swd_ecies_encrypt, the sending side. Request: `bin0` the recipient's EC
 * public key (SubjectPublicKeyInfo DER); `par` the new key's parameters with
 * exactly one KM_TAG_KDF, KM_TAG_ALGORITHM and KM_TAG_KEY_SIZE (bits) and
 * optionally KM_TAG_ECIES_SINGLE_HASH_MODE. The answer's `bin0` is the
 * ephemeral public key (SubjectPublicKeyInfo DER).
 *
 * swd_ecies_decrypt, the receiving side. Request: `bin0` the sender's
 * ephemeral public key, `key` the recipient's EC key blob, `par` as above
 * plus the blob's KM_TAG_APPLICATION_ID and KM_TAG_APPLICATION_DATA (read
 * from `par` as begin reads them; they also bind the new blob).
 *
 * A missing `bin0` (or `key`) answers -32. Both sides refuse -60 for a KDF
 * count other than 1, -4 and -6 for counts of ALGORITHM and KEY_SIZE other
 * than 1, -6 for a size not allowed for the algorithm or above 2048 bits,
 * -1000 for a curve that is not NIST, a KDF value above 5, KDF 0 with a key
 * shorter than L or a peer key on another curve; the key checks of import
 * answer their own codes (-17 for an RSA or EC algorithm).
 *
 * Both functions may take over the request's `par` (it moves into the
 * answer on success); the caller still frees both messages.
 */
int swd_ecies_encrypt(KM_INDATA *in, KM_OUTDATA *out);
int swd_ecies_decrypt(KM_INDATA *in, KM_OUTDATA *out);
int km_ecies_encrypt(KM_INDATA *in, KM_OUTDATA *out);
int km_ecies_decrypt(KM_INDATA *in, KM_OUTDATA *out);

/*
 * Reads the ECIES parameters of `params` (must not be null): *kdf the one
 * KM_TAG_KDF value, *single_hash 1 when KM_TAG_ECIES_SINGLE_HASH_MODE is
 * present, *algorithm, *key_size the KEY_SIZE in bytes (bits / 8). On
 * success the KDF and single-hash tags are gone from the set and the set has
 * passed km_check_key_params (which adds internal implicit parameters). The
 * outputs are written only on success. Returns 0, -38 (a read failed), -60,
 * -4, -6, -1000 or the code of km_check_key_params.
 */
int km_prepare_ecies_params(STACK_OF(KM_PARAM) *params, uint32_t *kdf, uint8_t *single_hash, uint32_t *algorithm,
                            uint32_t *key_size);

/* Derives out_len bytes into out from z[0..z_len) with KDF value 1 to 5;
 * any other value: "unknown KDF", -1000. Returns 0 or a negative code. */
int ecies_derive_key(const uint8_t *z, uint32_t z_len, uint32_t kdf, uint8_t *out, uint32_t out_len);

/* HKDF-SHA256 of ikm[0..len) with a 32-zero-byte salt and empty info into
 * out[0..out_len) (at most 8160 bytes). kdf must be 1, else -38. Returns 0,
 * -38 or -1000. */
int kdf_rfc5869_sha256(const uint8_t *ikm, uint32_t len, uint32_t kdf, uint8_t *out, uint32_t out_len);

/* ISO 18033-2 KDF1 (kdf 2, 3) or KDF2 (kdf 4, 5) of z[0..z_len) into
 * out[0..out_len): the digests of Z followed by a 32-bit big-endian counter.
 * Z holds at most 252 bytes (-1000 beyond). Returns 0, -38 ("Unknown KDF!"
 * for another kdf), -1000 or a digest's code. */
int kdf_iso18033_kdf(const uint8_t *z, uint32_t z_len, uint32_t kdf, uint8_t *out, uint32_t out_len);

/* Field length in bytes of a NIST curve by its crypto-library NID (P-224 28,
 * P-256 32, P-384 48, P-521 66). Any other NID: "Not a NIST curve: %d",
 * -1000, *len untouched. */
int ec_get_field_len_bytes(int nid, uint32_t *len);

/* Writes the public point of an EC SubjectPublicKeyInfo (der[0..len)) as an
 * uncompressed point into out, whose length must be exactly 2L + 1 for the
 * curve `nid` (0: the key's own curve); a key on another curve than `nid` is
 * refused. Returns 0 or -1000. */
int hal_ec_extract_coordinates(const uint8_t *der, uint32_t len, int nid, uint8_t *out, uint32_t out_len);

/* The L-byte ECDH secret (x-coordinate) of the peer's SubjectPublicKeyInfo
 * (peer[0..peer_len)) and the own private key `own` into out; out_len must
 * be the own curve's field length L and the peer's point must lie on the own
 * curve ("Point is not on a curve!"). Returns 0, -1000 or the library's
 * negative result. */
int ecdh_calculate_shared_secret(const uint8_t *peer, uint32_t peer_len, const EC_KEY *own, uint8_t *out,
                                 uint32_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* KM_ECIES_H */
