/*
 * Keybox import (command 18): a keybox XML document, plain or wrapped by the
 * peer provisioning TA, becomes an encrypted attestation key blob and a
 * validation token for each of its RSA and EC keys and an encoded chain set
 * for each of its certificate chains. The TA keeps nothing: the caller
 * stores the six results and brings a blob and a certificate back with
 * every attest request. A wrapped keybox must have been wrapped with the
 * peer provisioning TA's UUID (swd_peer_ta_uuid, core/tz_adapter.h) as extra
 * data.
 */
#ifndef SWD_KEYBOX_H
#define SWD_KEYBOX_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The results, in the order of the answer's parameters. */
enum {
    SWD_GAK_RSA_BLOB = 0,  /* KM_TAG_GAK_RSA_KEY_BLOB */
    SWD_GAK_RSA_TOKEN = 1, /* KM_TAG_GAK_RSA_TOKEN */
    SWD_GAK_EC_BLOB = 2,   /* KM_TAG_ATTEST_EC_KEY_BLOB */
    SWD_GAK_EC_TOKEN = 3,  /* KM_TAG_ATTEST_EC_TOKEN */
    SWD_GAK_RSA_CHAIN = 4, /* KM_TAG_GAK_RSA_CHAIN */
    SWD_GAK_EC_CHAIN = 5,  /* KM_TAG_GAK_EC_CHAIN */
    SWD_GAK_RESULTS = 6
};

/* Parses the keybox text (`len` bytes at `xml`, read in place), converts its
 * PEM keys and certificates to DER and makes the six results: the RSA and
 * EC key sets (one private-key entry each, types 0x2110 and 0x2210) as
 * attestation key blobs with their tokens, and the RSA and EC chain sets
 * (entry i of type 0x2120 + i or 0x2220 + i) as set encodings. On 0 every
 * out[k].data is a new TEE_Malloc buffer the caller frees; on failure all
 * are empty. 0; -38 (no text: `xml` null or `len` 0); -1000 (parser not
 * initialised, a PEM that does not decode, a chain count outside 1 to 10);
 * -18 (the document does not parse or is incomplete); -41 (memory); or the
 * code of the set encoder, the blob writer or the token (a key that is not
 * PKCS#1 RSA or SEC1 EC: -1000).
 * Every copy of the private keys is wiped before it is freed. */
int generate_prov_key_blob_set(const uint8_t *xml, uint32_t len, km_blob out[SWD_GAK_RESULTS]);

#ifdef __cplusplus
}
#endif

#endif /* SWD_KEYBOX_H */
