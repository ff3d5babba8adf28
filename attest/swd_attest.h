/*
 * The attest command (command 14, handler swd_attest_key in
 * core/swd_handlers.h) and the steps the certificate builders share.
 *
 * An attest request names a key blob in `key` and brings, in its attest
 * parameters, the attestation key blob and the certificate of the
 * attestation key to sign with: a provisioned key (GAK: RSA keys are signed
 * with the GAK RSA key, EC keys with the GAK EC key) or the device-unique key
 * (UAK, an EC key, for both algorithms). The answer holds the new leaf
 * certificate (`bin0`), the attested key's algorithm (`int0`) and the kind
 * of attestation key (`long0`: 1 GAK, 0 UAK). The attestation key lives in
 * a slot (attest/swd_attest_keys.h) only while the command runs: every
 * attest request brings its key blob and certificate again.
 *
 * Attest parameters the command reads: KM_TAG_GAK_RSA_KEY/_CERT,
 * KM_TAG_GAK_EC_KEY/_CERT, KM_TAG_UAK_KEY/_CERT (blob and certificate of
 * each attestation key), KM_TAG_ATTESTATION_KEY_SELECTOR,
 * KM_TAG_ATTESTATION_ID_SERIAL and _IMEI (the UAK device-ID check),
 * KM_TAG_ACTIVE_DATETIME and KM_TAG_USAGE_EXPIRE_DATETIME (validity, in
 * milliseconds; the issuer's dates when absent or outside 1 to 4294967294
 * seconds), KM_TAG_ATTESTATION_CHALLENGE (required, at most 128 bytes).
 *
 * Answers: 0; -35 when the root of trust cannot be added; the blob reader's
 * code; -5 for a key that is neither RSA nor EC; -45 when the UAK is chosen
 * on a compromised device; -66 when the device-ID check refuses; -21 when
 * the record cannot be built; -1000 for every other failure, among them a
 * missing attestation key or certificate, and a certificate that does not
 * hold the public key of the attestation key it comes with.
 */
#ifndef SWD_ATTEST_H
#define SWD_ATTEST_H

#include <stdint.h>

#include <openssl/x509.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OID of the key-description extension. */
#define KM_ATTEST_RECORD_OID "1.3.6.1.4.1.11129.2.1.17"

/* Prefix of an attestation-key selector value that chooses the UAK. */
#define KM_ATTEST_UAK_SELECTOR "quorlin"

/* Which attestation key signs: 1 GAK, 0 UAK. A selector value is read into
 * 16 bytes, so a longer one counts as absent.
 *   1. The key's KM_TAG_ATTESTATION_KEY_SELECTOR decides when present: UAK
 *      when it begins with "quorlin", else GAK.
 *   2. Else the attest parameters' selector beginning with "quorlin": UAK.
 *   3. Else UAK when the key holds KM_TAG_UAK_MODE, GAK otherwise.
 * Logs the choice ("%s%s attestation", WRN). Either set may be null. */
int swd_is_gak(const STACK_OF(KM_PARAM) *key_params, const STACK_OF(KM_PARAM) *attest_params);

/* 1 when the len bytes at value (null only with len 0) begin with
 * KM_ATTEST_UAK_SELECTOR, else 0. */
int swd_selector_is_uak(const uint8_t *value, uint32_t len);

/* The keyUsage bits a key's purposes call for: 0x80 (digitalSignature) for
 * SIGN or VERIFY, 0x30 (keyEncipherment, dataEncipherment) for ENCRYPT or
 * DECRYPT; 0 for none. Writes *out and returns 0, or the tag library's
 * negative result when the purposes cannot be read (*out is then 0). */
int swd_get_key_usage_val(uint16_t *out, const STACK_OF(KM_PARAM) *key_params);

/* Appends an extension (the OID given as text, dotted or a name the crypto
 * library knows; the DER extnValue in `value`, which stays the caller's) at
 * the end of the certificate's extensions. 0 or -1000 after logging
 * "OBJ_txt2obj() failed", "X509_EXTENSION_create_by_OBJ() failed" or
 * "X509_add_ext() failed". When that last step fails on a certificate that
 * already had extensions, the crypto library has freed its extension list:
 * the certificate then holds one more reference, never dropped, so that the
 * owner's X509_free leaves it allocated (a bounded leak on an out-of-memory
 * path instead of freeing the list twice); it must not be used further. */
int swd_cert_add_ext_by_oid(X509 *cert, const ASN1_OCTET_STRING *value, const char *oid, int critical);

/* ---- Steps of the attest command ---- */

/* Loads the slot that an attestation key type names (0x2100 GAK RSA, 0x2200
 * GAK EC, any type with bit 0x1000 the UAK) from the attest parameters'
 * key and certificate tags. Failures are logged and surface when the slot
 * is read. */
void swd_select_attest_data(const STACK_OF(KM_PARAM) *attest_params, uint32_t type);
void swd_set_attest_data(const STACK_OF(KM_PARAM) *attest_params, uint32_t key_tag, uint32_t cert_tag, uint32_t type);

/* notBefore or notAfter from whole seconds (UTCTime or GeneralizedTime as
 * the library chooses): 0 or -1000. */
int swd_cert_set_nb_time(X509 *cert, uint32_t seconds);
int swd_cert_set_na_time(X509 *cert, uint32_t seconds);

/* Signs `cert` with SHA-256 and the private key of the attestation key slot
 * of type (0x100 for an RSA `algorithm`, 0x200 for EC) | (0x2000 when `gak`
 * is non-zero, else 0x1000), read as an RSA key for an RSA key and a GAK and
 * as an EC key otherwise (the UAK is an EC key). That key must be the one
 * whose public key `issuer` holds. 0, or -1000 when the slot is empty, its
 * key does not parse or is not the issuer's, or the signature fails. */
int swd_attest_cert_sign(X509 *cert, X509 *issuer, uint32_t algorithm, int gak);

/* The UAK device-ID check: with both KM_TAG_ATTESTATION_ID_SERIAL and
 * KM_TAG_ATTESTATION_ID_IMEI present (each at most 32 bytes) they must be
 * 32 bytes each and the issuer's UID must read "UAK_V1...:" followed by the
 * URL-safe base64 of SHA-256(IMEI || serial); then "ID_Attestation:OK" is
 * added as KM_TAG_ATTESTATION_ID_DEVICE. 0 (checked, or skipped when either
 * is absent or longer) or -66. */
int swd_attest_check_device_id(STACK_OF(KM_PARAM) *attest_params, X509 *issuer);

#ifdef __cplusplus
}
#endif

#endif /* SWD_ATTEST_H */
