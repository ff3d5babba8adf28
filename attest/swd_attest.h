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
 * of attestation key (`long0`: 1 GAK, 0 UAK).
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

/* The keyUsage bits a key's purposes call for: 0x80 (digitalSignature) for
 * SIGN or VERIFY, 0x30 (keyEncipherment, dataEncipherment) for ENCRYPT or
 * DECRYPT; 0 for none. Writes *out and returns 0, or the tag library's
 * negative result when the purposes cannot be read (*out is then 0). */
int swd_get_key_usage_val(uint16_t *out, const STACK_OF(KM_PARAM) *key_params);

/* Appends an extension (the OID given as text, dotted or a name the crypto
 * library knows; the DER extnValue in `value`, which stays the caller's) at
 * the end of the certificate's extensions. 0 or -1000 after logging
 * "OBJ_txt2obj() failed", "X509_EXTENSION_create_by_OBJ() failed" or
 * "X509_add_ext() failed". */
int swd_cert_add_ext_by_oid(X509 *cert, const ASN1_OCTET_STRING *value, const char *oid, int critical);

#ifdef __cplusplus
}
#endif

#endif /* SWD_ATTEST_H */
