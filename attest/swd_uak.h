/*
 * The device-unique attestation key (command 17, handler swd_generate_uak in
 * core/swd_handlers.h) and its signed TLV report.
 *
 * Command 17 makes a fresh P-384 key pair and answers with its attestation
 * key blob (KM_TAG_ATTEST_EC_KEY_BLOB) and validation token
 * (KM_TAG_ATTEST_EC_TOKEN) in `par`, and in `bin0` the outer report, or,
 * when `int0` is non-zero, the outer report wrapped for the peer
 * provisioning TA (its UUID as the wrap's extra data).
 *
 * TLV report (little-endian, at most 2047 bytes, built in a zero-filled
 * 2048-byte buffer): start byte 0xFE, u16 payload length L (at most 2044),
 * then entries {u8 tag, u16 n, n bytes}. The inner report holds MODEL_NAME
 * (request bin0), CERT (the public key as SubjectPublicKeyInfo), HUID
 * (request bin1) and IMEI (request key); the outer report holds
 * SIGNED_DATA_BLOB (the whole inner report) and SIGNATURE (DER ECDSA over
 * SHA-256 of the inner report, made with the new key).
 */
#ifndef SWD_UAK_H
#define SWD_UAK_H

#include <stdint.h>

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// clang-format off
#define TLV_BUF_SIZE          2048u
#define TLV_MAX_PAYLOAD       2044u
#define TLV_HEADER_LEN        3u
#define TLV_START_BYTE        0xFEu

#define TLV_SIGNED_DATA_BLOB  0x08u
#define TLV_MODEL_NAME        0x12u
#define TLV_HUID              0x13u
#define TLV_SIGNATURE         0x19u
#define TLV_CERT              0x1Bu
#define TLV_IMEI              0x1Cu
// clang-format on

/* The peer provisioning TA's UUID (swd_peer_ta_uuid) is the platform
 * adapter's (core/tz_adapter.h). */

/* 1 when a request's `int0` (may be null) holds a non-zero value, which asks
 * for data wrapped for the peer provisioning TA (commands 17 and 18); else 0. */
int swd_peer_wrapped(const ASN1_INTEGER *int0);

/* Starts an empty report in a buffer of TLV_BUF_SIZE bytes: zero-fills it
 * and writes the start byte. 0, or -2 for a null buffer. */
int tlvInit(uint8_t *buf);

/* Appends one entry to the report in `buf` (TLV_BUF_SIZE bytes). 0 when
 * appended, and 0 without change for null data or length 0 (an error line);
 * -2 for a null buffer, a length above 2044, a buffer without the start
 * byte, or an entry that would not fit the buffer; -22 when the payload
 * would reach 2045 bytes (the header keeps the old length, so the written
 * bytes lie outside the report). */
int tlvAdd(uint8_t *buf, uint8_t tag, const uint8_t *data, uint32_t len);

/* Length of the report in `buf`: its payload length plus 3. */
uint32_t tlvLen(const uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif /* SWD_UAK_H */
