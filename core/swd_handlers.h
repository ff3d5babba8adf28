/*
 * Command handlers and the command table.
 *
 * tz_process_command (core/tz_entry.h) registers the sixteen handlers below
 * under their ids (core/km_commands.h) with the first request that passes
 * verification, and calls the handler of each later request with the
 * decoded request and the answer under construction.
 *
 * What a handler may rely on: its request has passed its command's row of
 * the verification table (core/swd_verify.cpp). The fields named "required"
 * below are present within the bounds given, those named "optional" may be
 * absent, and every field not named is absent; every `par` value is at most
 * 8192 bytes. Commands 1 to 14 and 16 reach their handler only after a
 * successful configure; 15, 17, 18 and 23 run before it.
 *
 * What every handler does:
 *   - `in` and `out` are not null and belong to tz_process_command, which
 *     frees both after the answer is written. A handler fills fields of
 *     `out` (freeing what a field held before) and may take fields out of
 *     `in` or change its `par`; it never encodes, sends or frees a message.
 *   - It returns 0 or a negative Keymaster error code (core/km_errors.h),
 *     which becomes the answer's `err`. A failed command leaves no key
 *     blob, key bytes, handle, certificate or report in the answer (only
 *     what is said below; generate, import and upgrade may leave the key's
 *     parameters in `par`).
 *   - The answer's parameters lose their internal and hidden members when
 *     the answer is encoded, so characteristics never show the application
 *     id or data, the root of trust or the integrity status.
 *
 * "The blob load" below: the request's `key` opened by swd_key_deserialize
 * (keys/swd_key_blob.h) under the application id and data the command names,
 * the TA's root of trust and integrity status. It answers -33 for a blob
 * that does not decrypt under them or is of a newer OS patch level, -62 for
 * a legacy blob or one of an older patch level, -1000 for one that does not
 * decode, and counts one use of the key: -56 past KM_TAG_MAX_USES_PER_BOOT,
 * -54 within KM_TAG_MIN_SECONDS_BETWEEN_OPS of its last use, -48 while such
 * a key is in use or when no key object can be made.
 */
#ifndef SWD_HANDLERS_H
#define SWD_HANDLERS_H

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command handler fills answer fields and returns 0 or a negative
 * Keymaster error code; it never encodes, sends or frees the messages. */
typedef int (*swd_cb_t)(KM_INDATA *in, KM_OUTDATA *out);

/* Puts `cb` into the command table under `id` (1 to 24) with `name`, the
 * text of its result line ("%s%s() returns %d"); name must outlive the
 * table (a string literal). Nothing changes, and an error line is logged,
 * for an id outside 1 to 24, a null cb or an id that already has a
 * handler. */
void swd_register_cb(swd_cb_t cb, uint32_t id, const char *name);

/* Command 1. Reads `bin0` (required, 1 to 102400 bytes) and hands it to
 * RAND_seed, which accepts it without mixing it into the generator.
 * Answers nothing; always 0. */
int swd_add_rng_entropy(KM_INDATA *in, KM_OUTDATA *out);

/* Command 2. Reads `par` (required): the new key's parameters, checked by
 * the key policy (keys/km_key_policy.h); KM_TAG_ALGORITHM, KM_TAG_KEY_SIZE
 * and/or KM_TAG_EC_CURVE, KM_TAG_RSA_PUBLIC_EXPONENT (exactly once for
 * RSA); KM_TAG_APPLICATION_ID and _DATA bind the blob. RSA keys of 2048 or
 * 3072 bits with exponent 65537 come from the FIPS 186-4 generator, EC keys
 * from the pairwise-tested generator, AES and HMAC keys from random bytes.
 * Answers `par`: the request's parameters with KM_TAG_ORIGIN (0),
 * KM_TAG_OS_VERSION and KM_TAG_OS_PATCHLEVEL added; `bin1`: the new key
 * blob (KM_EKEY_BLOB DER). Results: 0; the policy's codes (such as -4, -6,
 * -38, -61); -38 for RSA without a single exponent; -1000 when the request
 * carries KM_TAG_ORIGIN, KM_TAG_OS_VERSION, KM_TAG_OS_PATCHLEVEL, a tag
 * only the TA puts on a blob (km_check_caller_blob_tags) or
 * KM_TAG_BLOB_USAGE_REQUIREMENTS other than STANDALONE, or when generation
 * or encryption fails. */
int swd_generate_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 3. Reads `key` (required, the key blob), `bin0` (optional, the
 * application id) and `bin1` (optional, the application data), which bind
 * the blob load. Answers `par`: the key's characteristics. Results: 0 or
 * the blob load's code. */
int swd_get_key_characteristics(KM_INDATA *in, KM_OUTDATA *out);

/* Command 4. Reads `int0` (required, the key format: KM_KEY_FORMAT_RAW for
 * AES and HMAC, KM_KEY_FORMAT_PKCS8 for RSA and EC), `bin0` (required, the
 * key material) and `par` (required, the key's parameters as for command
 * 2). KM_TAG_KEY_SIZE, KM_TAG_RSA_PUBLIC_EXPONENT and KM_TAG_EC_CURVE are
 * completed from the material when absent. Answers `par` (with
 * KM_TAG_ORIGIN 2) and `bin1` as command 2. Results: 0; -38 for an
 * unreadable format or an RSA exponent other than 3 or 65537; the policy's
 * codes; -17 for a format the algorithm does not take; -6 for a size the
 * TA does not support; -44 when a given size, exponent or curve differs
 * from the material's; -1000 for material that does not parse and the
 * tag refusals of command 2. */
int swd_import_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 5. Reads `int0` (required, the export format), `key` (required)
 * and `bin0`/`bin1` (optional, application id and data, as command 3).
 * Answers `bin0`: the raw key bytes of an AES or HMAC key that carries
 * KM_TAG_EXPORTABLE, or the SubjectPublicKeyInfo DER of an RSA or EC key.
 * Results: 0; the blob load's code; -38 (format or algorithm unreadable);
 * -4 or -17 for a format the algorithm does not export (X509 for RSA and
 * EC, RAW for AES and HMAC); -17 for a symmetric key without
 * KM_TAG_EXPORTABLE; -1000 when the bytes cannot be made. */
int swd_export_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 8. Reads `int0` (required, the purpose), `key` (required) and
 * `par` (required): KM_TAG_APPLICATION_ID and _DATA for the blob load, and
 * the operation's parameters (KM_TAG_ALGORITHM, which must match the key's
 * when given; KM_TAG_PADDING, _DIGEST, _BLOCK_MODE, _MAC_LENGTH, _NONCE;
 * KM_TAG_AUTH_TOKEN; KM_TAG_CURRENT_DATETIME, required except for public-key
 * operations; the accessor ids of the accessor-rule check). Every check
 * against the key's authorizations is skipped for RSA and EC keys with
 * purpose ENCRYPT or VERIFY. Creates an operation (keys/km_operation.h)
 * that owns a copy of `par`. Answers `long0`: the operation's handle; `par`
 * with KM_TAG_NONCE when the engine generated one (an empty set when the
 * caller brought its own). Results: 0; the blob load's code; -30 from the
 * accessor rule; -38, -4, -5 for the algorithm; -2, -3, -8 and -10 to -13
 * for purpose, block mode, padding and digest; the user-authentication
 * codes (-26, -16, -30, -38); -24 not yet valid, -25 expired; -1000 when
 * KM_TAG_CURRENT_DATETIME is missing or `par` carries a tag the operation
 * sets itself (KM_TAG_AUTH_REQUIRED, KM_TAG_FORCE_AUTH_REQUIRED,
 * KM_TAG_OPERATION_HANDLE, KM_TAG_OPERATION_DROPPED); -38 for a
 * KM_TAG_SECURE_OBJECT reserved for the peer TA; -31 when the operation
 * table is full; -41; the engine's begin codes. A failed begin leaves no
 * operation. */
int swd_begin(KM_INDATA *in, KM_OUTDATA *out);

/* Command 9. Reads `long0` (required, the handle), `bin0` (required, 0 to
 * 97280 bytes of input; it moves into the operation's call record) and
 * `par` (optional: the first KM_TAG_AUTH_TOKEN for keys that need one at
 * every call, the first KM_TAG_ASSOCIATED_DATA for GCM). Answers `int0`:
 * the number of input bytes consumed; `bin0`: the output, when there is
 * any. Results: 0; -1000 for a handle that names no operation (0
 * included); -46 for a dropped operation; -38 for an operation whose
 * parameters do not name one algorithm and one purpose; the
 * user-authentication codes; -21 when the output would exceed 97280 bytes;
 * the engine's codes. A failure drops the operation, which answers -46
 * from then on until it is aborted or evicted. */
int swd_update(KM_INDATA *in, KM_OUTDATA *out);

/* Command 10. As command 9, plus `bin1` (optional, the signature or MAC to
 * verify). Runs the engine's update over `bin0` (also when empty), then
 * its finish. Answers `int0` (bytes consumed) and `bin0`: the update's
 * output followed by the finish output. Results as command 9, with the
 * engine's finish codes (such as -30 for a signature or tag that does not
 * verify). The operation ends with the command, whatever its result. */
int swd_finish(KM_INDATA *in, KM_OUTDATA *out);

/* Command 11. Reads `long0` (required, the handle) and releases its
 * operation, dropped or live. Answers nothing. Results: 0, or -28 for a
 * handle that names no operation. */
int swd_abort(KM_INDATA *in, KM_OUTDATA *out);

/* Command 13. Reads `int0` (required, the mode: 0 decrypt, 1 encrypt, 2
 * re-encrypt ciphertext of the legacy derivation), `bin0` (required:
 * ciphertext for modes 0 and 2, key bytes for mode 1) and `par` (required):
 * KM_TAG_EKEY_BLOB_PASSWORD and KM_TAG_EKEY_BLOB_SALT (once each),
 * KM_TAG_EKEY_BLOB_IV (12 bytes; optional for mode 1, random when absent and
 * not returned), KM_TAG_EKEY_BLOB_AUTH_TAG (16 bytes, modes 0 and 2),
 * KM_TAG_APPLICATION_DATA and KM_TAG_ASSOCIATED_DATA (optional). Answers
 * `bin0`: the key bytes (mode 0) or the ciphertext (modes 1 and 2); `bin1`:
 * the 16-byte GCM tag (modes 1 and 2); after modes 0 to 2, whatever their
 * result, `par` with the 35-byte root-of-trust record as
 * KM_TAG_ROOT_OF_TRUST (keys/swd_password.h). Results: 0; -33 and the other
 * blob-loading codes (wrong password, salt, IV, tag or ciphertext; use
 * limits); -62 for mode 0 on ciphertext of the legacy derivation (upgrade it
 * with mode 2); -100 for mode 3 and every other mode; -41; -1000 without the
 * password or salt, when `par` already carries a tag the current derivation
 * adds (KM_TAG_APPLICATION_ID, KM_TAG_EKEY_BLOB_ENC_VER,
 * KM_TAG_EKEY_BLOB_RAW_KEY), or when the record cannot be added. Key bytes
 * that are not returned are wiped. */
int swd_encrypt_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 14 (attest/swd_attest.h). Reads `key` (required, the key blob to
 * attest) and `par` (required, the attest parameters: the application id
 * and data of the blob load, the attestation key blob and certificate of
 * the chosen attestation key, KM_TAG_ATTESTATION_CHALLENGE, the selector,
 * the device-ID and validity tags). `par` gains the TA's root of trust and
 * integrity status and loses any KM_TAG_ATTESTATION_ID_DEVICE. Answers
 * `bin0`: the DER of the new leaf certificate; `int0`: the key's algorithm
 * (1 RSA, 3 EC); `long0`: 1 when a GAK signed, 0 the UAK. Results: 0; -35
 * when the root of trust cannot be added; the blob load's code; -5 for a
 * key that is neither RSA nor EC; -45 for the UAK on a compromised device;
 * -66 when the device-ID check refuses; -21 when the attestation record
 * cannot be built (for instance without a challenge); -1000 for every other
 * failure, a missing attestation key or certificate among them. The
 * attestation key is loaded for this command only. */
int swd_attest_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 15 (core/swd_configure.h). Reads `par` (required):
 * KM_TAG_OS_VERSION, KM_TAG_OS_PATCHLEVEL (the normal world's view),
 * KM_TAG_FALLBACK_OS_VERSION and KM_TAG_FALLBACK_OS_PATCHLEVEL (used when
 * the platform cannot report the boot state), each exactly once; and `bin0`
 * (optional; its content is not read, but without it configure fails).
 * Refreshes the boot state; the first successful configure builds the root
 * of trust and opens commands 1 to 14 and 16. A version or patch level that
 * differs from the boot state's is logged, not refused. Answers nothing.
 * Results: 0; -38 when one of the four tags is missing or repeated; -32
 * without `bin0`; -1000 when the root of trust cannot be built. */
int swd_configure(KM_INDATA *in, KM_OUTDATA *out);

/* Command 16. Reads `key` (required: a current, older or legacy blob),
 * `par` (required: the first KM_TAG_APPLICATION_ID and _DATA, which bind
 * the old blob and the new one) and `int0` (required, not read). The blob
 * is loaded with the upgrade mark, so an older OS patch level and the
 * legacy layout are read; its key material and characteristics, with the
 * current root of trust, OS version, patch level and integrity status, are
 * encrypted into a blob of the current format; KM_TAG_ORIGIN stays. Answers `par` (the
 * characteristics) and `bin1` (the new blob). Results: 0; the blob load's
 * code; -1000 when `par` carries a tag only the TA puts on a blob, or the
 * new blob cannot be made; -41 when the material cannot be copied. */
int swd_upgrade_key(KM_INDATA *in, KM_OUTDATA *out);

/* Command 17 (attest/swd_uak.h). Reads `int0` (required, non-zero: wrap the
 * report for the peer provisioning TA), `bin0` (required, the model name),
 * `bin1` (required, the HUID) and `key` (required, the IMEI), each 1 to 8192
 * bytes and placed in the report unchanged. Makes a new P-384 device-unique
 * attestation key. Answers `par`: KM_TAG_ATTEST_EC_KEY_BLOB (its attestation
 * key blob) and KM_TAG_ATTEST_EC_TOKEN (its validation token); `bin0`: the
 * signed TLV report, or the wrapped object. Results: 0; -930 when the inputs
 * do not fit the report; -41; -1000 for a failed key generation, digest,
 * signature, wrap or add; the blob and token writers' codes. */
int swd_generate_uak(KM_INDATA *in, KM_OUTDATA *out);

/* Command 18 (attest/swd_keybox.h). Reads `int0` (required, non-zero:
 * `bin0` was wrapped by the peer provisioning TA) and `bin0` (required, 1 to
 * 32768 bytes: the keybox XML or its wrapped form). Answers `par` with six
 * parameters: KM_TAG_GAK_RSA_KEY_BLOB, KM_TAG_GAK_RSA_TOKEN,
 * KM_TAG_ATTEST_EC_KEY_BLOB, KM_TAG_ATTEST_EC_TOKEN, KM_TAG_GAK_RSA_CHAIN,
 * KM_TAG_GAK_EC_CHAIN. Results: 0; the unwrap's code (-908, -41); -38 for an
 * empty input; -18 for a keybox that does not parse; -41; -1000 for a PEM
 * that does not decode, a chain of more than 10 certificates or a failed
 * add; the blob and token writers' codes. */
int swd_install_gak(KM_INDATA *in, KM_OUTDATA *out);

/* Command 23 (attest/swd_csr.cpp). Reads `key` (required, an RSA or EC key
 * blob) and `par` (required: the application id and data of the blob load;
 * KM_TAG_ATTESTATION_CHALLENGE, which becomes a challengePassword
 * attribute; KM_TAG_AUTH_TOKEN for a key that needs user authentication;
 * the tags the certificate extensions read). The key must pass the accessor
 * rule and user authentication as at begin. Answers `bin0`: the DER of a
 * PKCS#10 request signed with the key itself (SHA-256), carrying the subject
 * and extensions an attestation certificate of the key would carry. Results:
 * 0; the blob load's code; -41 for a key that is neither RSA nor EC or
 * whose material does not parse; the accessor and user-authentication codes
 * of begin (-30, -26, -16, -38); -1000 for every other failure, a key that
 * already carries KM_TAG_UAK_MODE among them. */
int swd_generate_csr(KM_INDATA *in, KM_OUTDATA *out);

#ifdef __cplusplus
}
#endif

#endif /* SWD_HANDLERS_H */
