/*
 * Attestation key storage.
 *
 * The TA keeps no attestation keys. A provisioned key (GAK) or the
 * device-unique key (UAK) leaves the TA as an attestation key blob: an
 * attestation key set (the byte layout below) stored as the key material of
 * a KM_KEY_BLOB of inner version 0xefcd0001, bound to two fixed labels in
 * place of an application id and data, and encrypted like every key blob.
 * With each blob the TA hands out a validation token. An attest request
 * brings blob and certificate back; the loader decrypts them into one of
 * three process-wide slots for the length of that command only.
 *
 * Attestation key set encoding (all words unsigned 32-bit little-endian):
 *   0   format word, 0
 *   4   length of what follows this word (written, never read)
 *   8   count, at most 10
 *   12  the entries back to back: type, word1, word2, len (4 bytes each),
 *       then len (at most 4096) bytes of data
 *
 * Memory handed out by these functions comes from TEE_Malloc and is freed by
 * the caller with TEE_Free (wipe key material first).
 */
#ifndef SWD_ATTEST_KEYS_H
#define SWD_ATTEST_KEYS_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry type bits: one owner, one algorithm and one item. */
// clang-format off
#define PROV_KEY_OWNER_UAK    0x1000u
#define PROV_KEY_OWNER_GAK    0x2000u
#define PROV_KEY_OWNER_MASK   0x3000u
#define PROV_KEY_ALG_RSA      0x0100u  /* key data: PKCS#1 RSAPrivateKey DER */
#define PROV_KEY_ALG_EC       0x0200u  /* key data: SEC1 ECPrivateKey DER */
#define PROV_KEY_ITEM_PRIVATE 0x0010u
#define PROV_KEY_ITEM_CERT    0x0020u  /* + i: certificate i of the chain, i 0 to 9 */

/* Slot types: loaded under GAK RSA, UAK, GAK EC; the UAK slot is also read
 * as 0x1100 (an RSA key attested with the UAK). */
#define PROV_SLOT_GAK_RSA     0x2100u
#define PROV_SLOT_GAK_EC      0x2200u
#define PROV_SLOT_UAK         0x1200u
#define PROV_SLOT_UAK_RSA     0x1100u

#define PROV_KEY_SET_MAX_COUNT   10u
#define PROV_KEY_ENTRY_MAX_LEN   4096u
#define PROV_KEY_SET_MAX_LEN     4096u  /* bound of the encoder's size estimate */
#define PROV_KEY_SET_HEADER_LEN  12u
#define PROV_KEY_ENTRY_HEADER_LEN 16u

/* Validation token: SHA-256 of the blob, then the signature. */
#define PROV_TOKEN_DIGEST_LEN    32u
#define PROV_TOKEN_SIG_MAX       512u
// clang-format on

/* The two fixed labels an attestation key blob is bound to, each passed with
 * its terminating NUL (22 and 25 bytes). */
extern const char prov_key_blob_app_id[];
extern const char prov_key_blob_app_data[];

/* One entry of an attestation key set. `data` holds `len` bytes owned by the
 * entry: a private key DER or one DER certificate. word1 and word2 are
 * carried and never read. */
typedef struct {
    uint32_t type;
    uint32_t word1;
    uint32_t word2;
    uint32_t len;
    uint8_t *data;
} prov_key_blob;

/* An attestation key set: `count` entries in `entries`, owned by the set. */
typedef struct {
    uint32_t count;
    prov_key_blob *entries;
} prov_key_blob_set;

/* ---- Codec ---- */

/* Encodes a set (1 to 10 entries, each with data of its len) into a new
 * buffer (*out, *out_len; the caller wipes and frees it). 0; -38 for a
 * null or empty set or null outputs, or an entry without data; -41 when the
 * buffer cannot be allocated; -1000 ("invalid blob lenth") when
 * 12 + 20 x count + the sum of the lengths exceeds 4096, or for more than
 * 10 entries. */
int encode_attestation_key_blob(const prov_key_blob_set *set, uint8_t **out, uint32_t *out_len);

/* Decodes `len` bytes at `data` into an empty set: entries and their data
 * are new allocations (release with free_attestation_key_blob). Reads
 * nothing past data + len. 0; -38 for null arguments or a non-zero format
 * word; -41 when an allocation fails; -1000 for a short header, a count
 * above 10, an entry len above 4096, a header or data passing the end, or
 * bytes left after the last entry. On failure the set is left empty. */
int decode_attestation_key_blob(prov_key_blob_set *set, const uint8_t *data, uint32_t len);

/* Wipes and frees every entry's data and the entry array; count 0, entries
 * null. A null set, or a set without entries, is left alone. */
void free_attestation_key_blob(prov_key_blob_set *set);

/* ---- Blob and token ---- */

/* Wraps an encoded set (the view `enc`) into a KM_KEY_BLOB of version
 * 0xefcd0001 with the two labels as hidden application id and data, and
 * encrypts it. 0 with out->data a new buffer of out->len bytes (the DER
 * KM_EKEY_BLOB, caller frees); -38 when the blob cannot be created, -1000
 * for every later failure (out is then empty). */
int serialize_attestation_key_blob(const km_blob *enc, km_blob *out);

/* Validation token of an attestation key blob: SHA-256 of the blob's bytes
 * followed by a signature over those 32 bytes with the entry's private key
 * (type bit 0x100: RSA PKCS#1 v1.5 with the SHA-256 DigestInfo, tested
 * first; 0x200: DER ECDSA-Sig-Value). An RSA key whose signature would not
 * fit 512 bytes is refused before signing. 0 with *out a new buffer of
 * *out_len bytes (caller frees); -41 when it cannot be allocated; -1000 for
 * every other failure (no token). */
int generate_validation_token(const km_blob *blob, const prov_key_blob *entry, uint8_t **out, uint32_t *out_len);

/* The three steps above for one key set: encodes `set` (as
 * encode_attestation_key_blob takes it), wraps the encoding into an
 * attestation key blob (the encoding is wiped) and makes the blob's token
 * with the set's first entry. 0 with blob->data and token->data new buffers
 * (caller frees); else the failing step's code, with *blob and *token left
 * as they were. */
int seal_attestation_key_set(const prov_key_blob_set *set, km_blob *blob, km_blob *token);

/* ECDSA over a digest as given (no hashing) with a SEC1 ECPrivateKey DER.
 * *sig_len is the capacity of `sig` on entry and the DER signature's length
 * on return. 0 or -1000 (also when the signature does not fit). */
int km_ec_sign_with_der(const uint8_t *der, uint32_t der_len, const uint8_t *digest, uint32_t digest_len, uint8_t *sig,
                        uint32_t *sig_len);

/* RSA PKCS#1 v1.5 signature with the SHA-256 DigestInfo over a 32-byte
 * digest, with a PKCS#1 RSAPrivateKey DER. *sig_len is the capacity of
 * `sig` on entry (a key whose RSA_size exceeds it is refused before
 * signing) and the signature's length on return. 0 or -1000. */
int km_rsa_sign_with_der(const uint8_t *der, uint32_t der_len, const uint8_t *digest, uint32_t digest_len, uint8_t *sig,
                         uint32_t *sig_len);

/* ---- Slots ---- */

/* Loads the slot of `type` (0x2100, 0x1200 or 0x2200) from an attestation
 * key blob and the caller's DER certificate for that key (copied
 * unchecked). The blob must decrypt under the two labels (a blob of the
 * legacy layout is read with the legacy reader), hold a set of exactly one
 * entry whose owner bits equal the slot's and that shares a bit with the
 * slot type. 0 when loaded, or when the slot is already full (kept, WRN
 * line); -38 for an empty blob or certificate; -33 for another type, a set
 * of another size, an entry of another owner or one without data; -41 when
 * memory fails;
 * -1000 or the blob reader's code when the blob does not load or decode.
 * The decrypted material and the decoded entries are wiped on every path. */
int keymaster_set_provisiond_key(const km_blob *blob, const km_blob *cert, uint32_t type);

/* Points the outputs at the slot's own key bytes and certificate when the
 * slot of `type` (0x2100, 0x1100 or 0x1200, 0x2200) is full: 1; else 0 (a
 * null output pointer, another type or a slot that is not full). The bytes
 * stay valid until keymaster_clear_provisiond_keys. */
int keymaster_get_provisiond_key(const uint8_t **key, uint32_t *key_len, const uint8_t **cert, uint32_t *cert_len,
                                 uint32_t type);

/* Empties all three slots; key bytes are wiped before they are freed. */
void keymaster_clear_provisiond_keys(void);

/* The attestation security level: 0 at start, 0 while a slot loads, 1 once
 * its blob has decrypted; copied into every attestation record. */
void swd_set_attest_security_level(int value);
int swd_get_attest_security_level(void);

/* ---- Base64 ---- */

/* Base64 of `len` bytes (url != 1: RFC 4648 section 4 alphabet; url == 1:
 * section 5, "-" and "_"), padded with "=", as a new NUL-terminated text of
 * (len + 2) / 3 x 4 characters (caller frees); null when allocation fails. */
char *b64_encode(const uint8_t *data, uint32_t len, int url);

/* Decodes a NUL-terminated text of the same alphabet into a new buffer of
 * (strlen / 4) x 3 bytes (caller frees), stopping at the first character
 * outside the alphabet ("=" included) or when the buffer is full; *out_len
 * is the number of bytes written (0 for a text shorter than four
 * characters). Null when allocation fails. */
uint8_t *b64_decode(const char *text, uint32_t *out_len, int url);

#ifdef __cplusplus
}
#endif

#endif /* SWD_ATTEST_KEYS_H */
