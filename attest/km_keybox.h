/*
 * Keybox XML reader and the PEM/base64 decoder of keybox import.
 *
 * A keybox is XML text with a device id, one RSA and one ECDSA private key in
 * PEM and a PEM certificate chain for each key:
 *
 *   <Keybox DeviceID="...">
 *     <Key algorithm="ecdsa|rsa">
 *       <PrivateKey format="pem"> PEM </PrivateKey>
 *       <CertificateChain>
 *         <NumberOfCertificates>N</NumberOfCertificates>
 *         <Certificate format="pem"> PEM </Certificate>   (N times)
 *       </CertificateChain>
 *     </Key>
 *     <Key ...> ... </Key>
 *   </Keybox>
 *
 * The reader is not a general XML parser: it finds the fixed start- and
 * end-tag literals by bounded substring search, reads the few attributes it
 * needs by position and skips everything else (declarations, enclosing
 * elements, other attributes, comments). The text is not NUL-terminated:
 * every search is bounded by the end of the text it is given, and no element
 * reaches past the content of its parent. It copies the trimmed PEM text of
 * the keys and certificates and interprets none of it.
 *
 * One process-wide context serves every parse (the TA runs one command at a
 * time): keybox_parser_init, keybox_parser_parse, the getters, then
 * keybox_parser_free, which wipes every copy.
 */
#ifndef KM_KEYBOX_H
#define KM_KEYBOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key algorithms of the `algorithm` attribute and getter indexes. */
// clang-format off
#define KEYBOX_ALG_RSA   0
#define KEYBOX_ALG_ECDSA 1

/* The only item format the reader produces. */
#define KEYBOX_FORMAT_PEM 0u

/* Bounds of a chain's count: as the reader admits it, and as a caller may
 * take it (keybox_parser_get_cert_chain). */
#define KEYBOX_MAX_CHAIN_PARSE 99
#define KEYBOX_MAX_CHAIN_GET   10
// clang-format on

/* An owned byte buffer. */
typedef struct {
    uint32_t len;
    uint8_t *data;
} keybox_buffer;

/* A key or a certificate: a TEE_Malloc copy of its trimmed PEM text (not
 * NUL-terminated). A certificate whose content was empty, or whose copy could
 * not be allocated, has no data. */
typedef struct {
    uint32_t format; /* KEYBOX_FORMAT_PEM */
    uint32_t len;
    uint8_t *data;
} keybox_item;

/* A certificate chain in document order: `count` items. */
typedef struct {
    int32_t count;
    keybox_item *items;
} keybox_cert_chain;

/* The parse result. The text is borrowed; everything else is owned and
 * released by keybox_parser_free. Absent members are null. */
typedef struct {
    const uint8_t *text;
    uint32_t text_len;
    keybox_buffer device_id; /* len bytes and a NUL */
    keybox_item *ecdsa_key;
    keybox_cert_chain *ecdsa_chain;
    keybox_item *rsa_key;
    keybox_cert_chain *rsa_chain;
} keybox_parser_ctx;

/* An element handler: reads one element from `text` (`len` bytes) and
 * returns the bytes consumed, from `text` to just past its end tag, or 0 on
 * failure (logged). `arg` is the element's argument (see keybox_elements). */
typedef size_t (*keybox_element_handler)(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);

/* One row of the element table. */
typedef struct {
    uint32_t id;
    const char *name;
    size_t name_len;   /* filled by keybox_parser_init */
    const char *start; /* "<" name */
    const char *end;   /* "</" name ">" */
    keybox_element_handler handler;
} keybox_element;

/* Element ids, the rows of keybox_elements. Handler arguments: Keybox and
 * Key none; PrivateKey and CertificateChain a pointer to the key's algorithm
 * (int); NumberOfCertificates the keybox_cert_chain whose count it sets;
 * Certificate the keybox_item to fill. */
enum {
    KEYBOX_EL_KEYBOX = 0,
    KEYBOX_EL_KEY = 1,
    KEYBOX_EL_PRIVATE_KEY = 2,
    KEYBOX_EL_CERTIFICATE_CHAIN = 3,
    KEYBOX_EL_NUMBER_OF_CERTIFICATES = 4,
    KEYBOX_EL_CERTIFICATE = 5,
    KEYBOX_EL_COUNT = 6
};
extern keybox_element keybox_elements[KEYBOX_EL_COUNT];

/* Releases what the process-wide context still holds, points it at `text`
 * (`len` bytes, borrowed until keybox_parser_free) and hands it back in
 * *ctx. 1 on success; 0 ("invalid ctx pointer") when ctx or text is null.
 * The length is not checked. */
int keybox_parser_init(keybox_parser_ctx **ctx, const uint8_t *text, uint32_t len);

/* Reads the whole text; 1 when the result is complete (keybox_parser_check),
 * else 0. What was read before a failure stays until keybox_parser_free. */
int keybox_parser_parse(keybox_parser_ctx *ctx);

/* 1 when the device id, both keys with data and both chains with a count of
 * at least 1 and their items are present, else 0. The dump flag would list
 * the context on the debug log, which this TA does not emit. */
int keybox_parser_check(const keybox_parser_ctx *ctx, int dump);
int keybox_parser_validate(const keybox_parser_ctx *ctx); /* check without dump */
int keybox_parser_dump(const keybox_parser_ctx *ctx);     /* check with dump */

/* The key of index KEYBOX_ALG_ECDSA or KEYBOX_ALG_RSA (owned by the
 * context), or null for another index, a null context or an absent key. */
const keybox_item *keybox_parser_get_key(const keybox_parser_ctx *ctx, int index);

/* The chain of index KEYBOX_ALG_ECDSA or KEYBOX_ALG_RSA: sets *count to its
 * count (0 when absent) and returns its items (owned by the context) only
 * when the count is 1 to KEYBOX_MAX_CHAIN_GET, else null. */
const keybox_item *keybox_parser_get_cert_chain(const keybox_parser_ctx *ctx, int index, int32_t *count);

/* Wipes and frees the device id, the keys and the chains and clears the
 * members; the text stays the caller's. A null context is a no-op. */
void keybox_parser_free(keybox_parser_ctx *ctx);

/* First position among the first `window` bytes of `text` at which the whole
 * NUL-terminated `needle` occurs inside the `avail` bytes of text that
 * follow `text` (its first byte inside the window, the rest possibly beyond
 * it but never past `avail`); null when there is none or text or needle is
 * null. An empty needle finds `text`. */
const uint8_t *keybox_find_str(const uint8_t *text, size_t avail, const char *needle, size_t window);

/* Skips leading and trailing space, tab, LF, CR and NUL bytes: returns the
 * first remaining byte and sets *out_len to the remaining length (no copy);
 * null when nothing remains or an argument is null. */
const uint8_t *get_trimed_string(const uint8_t *text, size_t len, size_t *out_len);

/* Wipes and frees a buffer's data and clears it. */
void keybox_free_buffer(keybox_buffer *buf);

/* Decodes a PEM block, or bare base64, into a new TEE_Malloc buffer of
 * *out_len bytes that the caller wipes and frees; null (with *out_len 0)
 * when the input is null or empty, its body does not hold a multiple of 4
 * (at least 4) base64 characters, or an allocation fails.
 *
 * Armour: when "-----BEGIN" begins within the first 20 bytes, the body runs
 * from just past the first "-----" that begins within the 100 bytes after
 * it to the first "-----END" that begins among the last 50 bytes; a missing
 * marker leaves the body empty. Without it the whole input is the body.
 * Bytes outside the base64 alphabet and "=" are dropped; "=" gives zero
 * bits wherever it stands and only the last two characters shorten the
 * output. */
uint8_t *base64_decode(const uint8_t *data, uint32_t len, uint32_t *out_len);

/* The bounded search of keybox_find_str, for the PEM markers. */
const uint8_t *base64_find_str(const uint8_t *text, size_t avail, const char *needle, size_t window);

#ifdef __cplusplus
}
#endif

#endif /* KM_KEYBOX_H */
