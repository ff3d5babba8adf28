// Keybox XML reader and the PEM/base64 decoder of keybox import.
//
// Each element handler works on the text it is given and nothing beyond:
// its start literal, the ">" closing the start tag, its attribute and its
// end literal must all lie inside that text, and its children get only its
// content. Every copy of key text is wiped before it is freed.
#include "attest/km_keybox.h"

#include <string.h>

#include "attest/km_cert_ext.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/zul.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Turns keybox XML into a device ID, an ECDSA and an RSA private key and a certificate chain for
// both, and decodes base64 or PEM text to bytes. Parsing is a recursive descent:
// keybox_parser_parse runs the Keybox handler, which stores the device ID and reads two Key
// elements, whose handlers read a private key and then a chain. The results collect in this one
// static context, so keybox_parser_init must come first, and calling it again frees what an
// earlier parse stored. The XML text is borrowed and must outlive the parse, while the stored
// items are copies that last until keybox_parser_free or the next init.
keybox_parser_ctx g_ctx;

// The handlers share one contract: the return value is the number of bytes from `text` to just
// past the element's end tag, so the caller resumes at text plus that value, and 0 means failure.
// They are declared ahead because the table below points at them while they reach their children
// through the table.
size_t parse_Keybox(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);
size_t parse_Key(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);
size_t parse_PrivateKey(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);
size_t parse_CertificateChain(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);
size_t parse_NumberOfCertificates(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);
size_t parse_Certificate(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg);

}  // namespace

keybox_element keybox_elements[KEYBOX_EL_COUNT] = {
    {KEYBOX_EL_KEYBOX, "Keybox", 0, "<Keybox", "</Keybox>", parse_Keybox},
    {KEYBOX_EL_KEY, "Key", 0, "<Key", "</Key>", parse_Key},
    {KEYBOX_EL_PRIVATE_KEY, "PrivateKey", 0, "<PrivateKey", "</PrivateKey>", parse_PrivateKey},
    {KEYBOX_EL_CERTIFICATE_CHAIN, "CertificateChain", 0, "<CertificateChain", "</CertificateChain>",
     parse_CertificateChain},
    {KEYBOX_EL_NUMBER_OF_CERTIFICATES, "NumberOfCertificates", 0, "<NumberOfCertificates", "</NumberOfCertificates>",
     parse_NumberOfCertificates},
    {KEYBOX_EL_CERTIFICATE, "Certificate", 0, "<Certificate", "</Certificate>", parse_Certificate},
};

namespace {

// Wipes and frees an item's data (if any); the item itself stays.
void free_item_data(keybox_item *item) {
    // Items without data are normal here: a chain's array is zero-filled before parsing, and an
    // empty certificate keeps a null pointer. The pointer is not cleared after the free, so the
    // caller has to release the item or its array straight away.
    if (item->data == nullptr) return;
    zul_wipe(item->data, item->len);
    TEE_Free(item->data);
}

// Wipes and frees an item's data (if any) and the item.
void free_item(keybox_item *item) {
    if (item == nullptr) return;
    free_item_data(item);
    TEE_Free(item);
}

// Works on a half-built chain too. The count is set before the array exists, hence the null test
// on items, and entries not reached yet are still zero and are skipped.
void free_chain(keybox_cert_chain *chain) {
    if (chain == nullptr) return;
    if (chain->items != nullptr) {
        for (int32_t k = 0; k < chain->count; k++) free_item_data(&chain->items[k]);
        TEE_Free(chain->items);
    }
    TEE_Free(chain);
}

// A TEE_Malloc copy of n bytes, or null.
uint8_t *copy_bytes(const uint8_t *src, size_t n) {
    // Asks for at least one byte, so that a null result means a failed allocation even when n is
    // 0.
    uint8_t *p = static_cast<uint8_t *>(TEE_Malloc(n > 0 ? n : 1, TEE_MALLOC_FILL_ZERO));
    if (p != nullptr && n > 0) memcpy(p, src, n);
    return p;
}

// One element as the common steps find it in a handler's text.
struct Element {
    // The pointers of this struct lead into the handler's text and own nothing. They stay null
    // when no attribute is asked for, because the callers zero the struct first.
    const uint8_t *value;  // the attribute's value (when asked for)
    size_t value_len;
    const uint8_t *content;
    size_t content_len;
    size_t consumed;  // from the handler's text to just past the end tag
};

// The common steps: the start literal, the ">" closing the start tag, the
// attribute (when `attr` is given) with its double-quoted value, then the end
// literal after the ">". All of them inside the `len` bytes of `text`. A
// failure is logged under the element's handler, `func`.
bool open_element(const char *func, const keybox_element &el, const uint8_t *text, size_t len, const char *attr,
                  const char *bad_value, Element *out) {
    const uint8_t *end_of_text = text + len;
    const uint8_t *lt = keybox_find_str(text, len, el.start, len);
    if (lt == nullptr) {
        if (el.id == KEYBOX_EL_KEYBOX)
            KM_LOG_ERR_AS(func, "%sno keybox in xml");
        else
            KM_LOG_ERR_AS(func, "%sno key in xml");
        return false;
    }
    size_t rest = static_cast<size_t>(end_of_text - lt);
    const uint8_t *gt = keybox_find_str(lt, rest, ">", rest);
    if (gt == nullptr) {
        KM_LOG_ERR_AS(func, "%sinfinite tag %s in xml", el.name);
        return false;
    }
    if (attr != nullptr) {
        size_t tag_len = static_cast<size_t>(gt - lt) + 1;
        const uint8_t *a = keybox_find_str(lt, rest, attr, tag_len);
        if (a == nullptr) {
            KM_LOG_ERR_AS(func, "%sno %s in xml", attr);
            return false;
        }
        const uint8_t *open = a + strlen(attr);  // the byte right after "="
        const uint8_t *close = nullptr;
        if (open < gt && *open == '"')
            close = keybox_find_str(open + 1, static_cast<size_t>(end_of_text - (open + 1)), "\"",
                                    static_cast<size_t>(gt - (open + 1)));
        if (close == nullptr) {
            KM_LOG_ERR_AS(func, "%s%s", bad_value);
            return false;
        }
        out->value = open + 1;
        out->value_len = static_cast<size_t>(close - (open + 1));
    }
    const uint8_t *body = gt + 1;
    size_t body_avail = static_cast<size_t>(end_of_text - body);
    const uint8_t *end = keybox_find_str(body, body_avail, el.end, body_avail);
    if (end == nullptr) {
        KM_LOG_ERR_AS(func, "%scannot find the tag %s", el.end);
        return false;
    }
    out->content = body;
    out->content_len = static_cast<size_t>(end - body);
    out->consumed = static_cast<size_t>(end - text) + strlen(el.end);
    return true;
}

// True (after logging under the handler `func`) when an argument is absent.
bool invalid_arg(const char *func, const keybox_parser_ctx *ctx, const uint8_t *text, const void *arg, uint32_t id) {
    if (ctx != nullptr && text != nullptr && arg != nullptr) return false;
    KM_LOG_ERR_AS(func, "%sparse %s invalid arg", keybox_elements[id].name);
    return true;
}

// The algorithm argument of PrivateKey and CertificateChain; another value
// is logged under the handler `func`.
bool algorithm_arg(const char *func, const void *arg, int *alg) {
    *alg = *static_cast<const int *>(arg);
    if (*alg == KEYBOX_ALG_RSA || *alg == KEYBOX_ALG_ECDSA) return true;
    KM_LOG_ERR_AS(func, "%sunsupported key type %d", *alg);
    return false;
}

// The id indexes the table unchecked, so it must be below KEYBOX_EL_COUNT. The type behind `arg`
// depends on the element: an int for PrivateKey and CertificateChain, a chain for
// NumberOfCertificates, an item for Certificate.
size_t run(uint32_t id, keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg) {
    return keybox_elements[id].handler(ctx, text, len, arg);
}

size_t parse_Keybox(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *) {
    Element e{};
    if (!open_element(__func__, keybox_elements[KEYBOX_EL_KEYBOX], text, len, "DeviceID=", "no proper device id in xml",
                      &e))
        return 0;
    keybox_free_buffer(&ctx->device_id);
    uint8_t *id = static_cast<uint8_t *>(TEE_Malloc(e.value_len + 1, TEE_MALLOC_FILL_ZERO));
    if (id == nullptr) {
        KM_LOG_ERR("%smemory allocation fail");
        return 0;
    }
    if (e.value_len > 0) memcpy(id, e.value, e.value_len);
    ctx->device_id.data = id;
    ctx->device_id.len = static_cast<uint32_t>(e.value_len);
    size_t first = run(KEYBOX_EL_KEY, ctx, e.content, e.content_len, nullptr);
    if (first == 0 || run(KEYBOX_EL_KEY, ctx, e.content + first, e.content_len - first, nullptr) == 0) {
        KM_LOG_ERR("%sparsing error for %s", "Key");
        return 0;
    }
    return e.consumed;
}

size_t parse_Key(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *) {
    if (ctx == nullptr || text == nullptr) {
        KM_LOG_ERR("%sparse %s invalid arg", "Key");
        return 0;
    }
    Element e{};
    if (!open_element(__func__, keybox_elements[KEYBOX_EL_KEY], text, len, "algorithm=", "no proper algorithm in xml",
                      &e))
        return 0;
    int alg;
    if (km_text_is(e.value, e.value_len, "ecdsa")) {
        alg = KEYBOX_ALG_ECDSA;
    } else if (km_text_is(e.value, e.value_len, "rsa")) {
        alg = KEYBOX_ALG_RSA;
    } else {
        KM_LOG_ERR("%sno proper algorithm in xml");
        return 0;
    }
    size_t pk = run(KEYBOX_EL_PRIVATE_KEY, ctx, e.content, e.content_len, &alg);
    if (pk == 0) {
        KM_LOG_ERR("%sparsing error for %s", "PrivateKey");
        return 0;
    }
    if (run(KEYBOX_EL_CERTIFICATE_CHAIN, ctx, e.content + pk, e.content_len - pk, &alg) == 0) {
        KM_LOG_ERR("%sparsing error for %s", "CertificateChain");
        return 0;
    }
    return e.consumed;
}

// Opens the element `id`, whose format attribute must be "pem"; false after
// logging under the handler `func`.
bool open_pem_element(const char *func, int id, const uint8_t *text, size_t len, Element *e) {
    if (!open_element(func, keybox_elements[id], text, len, "format=", "no proper format in xml", e)) return false;
    if (!km_text_is(e->value, e->value_len, "pem")) {
        KM_LOG_ERR_AS(func, "%sno proper format in xml");
        return false;
    }
    return true;
}

size_t parse_PrivateKey(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg) {
    int alg;
    if (invalid_arg(__func__, ctx, text, arg, KEYBOX_EL_PRIVATE_KEY) || !algorithm_arg(__func__, arg, &alg)) return 0;
    Element e{};
    if (!open_pem_element(__func__, KEYBOX_EL_PRIVATE_KEY, text, len, &e)) return 0;
    keybox_item *item = static_cast<keybox_item *>(TEE_Malloc(sizeof(keybox_item), TEE_MALLOC_FILL_ZERO));
    if (item == nullptr) {
        KM_LOG_ERR("%sallocation error for pkey structure");
        return 0;
    }
    size_t n = 0;
    const uint8_t *pem = get_trimed_string(e.content, e.content_len, &n);
    if (pem == nullptr) {
        KM_LOG_ERR("%sget_trimed_string fail, privatekey len is %u", static_cast<unsigned>(e.content_len));
        free_item(item);
        return 0;
    }
    item->format = KEYBOX_FORMAT_PEM;
    item->len = static_cast<uint32_t>(n);
    item->data = copy_bytes(pem, n);
    if (item->data == nullptr) {
        KM_LOG_ERR("%sallocation error for pkey data(len %u)", static_cast<unsigned>(n));
        free_item(item);
        return 0;
    }
    // A later key of the same algorithm replaces the earlier one.
    keybox_item **slot = alg == KEYBOX_ALG_ECDSA ? &ctx->ecdsa_key : &ctx->rsa_key;
    free_item(*slot);
    *slot = item;
    return e.consumed;
}

size_t parse_CertificateChain(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg) {
    int alg;
    if (invalid_arg(__func__, ctx, text, arg, KEYBOX_EL_CERTIFICATE_CHAIN) || !algorithm_arg(__func__, arg, &alg))
        return 0;
    Element e{};
    if (!open_element(__func__, keybox_elements[KEYBOX_EL_CERTIFICATE_CHAIN], text, len, nullptr, nullptr, &e))
        return 0;
    keybox_cert_chain *chain =
        static_cast<keybox_cert_chain *>(TEE_Malloc(sizeof(keybox_cert_chain), TEE_MALLOC_FILL_ZERO));
    if (chain == nullptr) {
        KM_LOG_ERR("%scannot allocate memory fo cert chain");
        return 0;
    }
    size_t off = run(KEYBOX_EL_NUMBER_OF_CERTIFICATES, ctx, e.content, e.content_len, chain);
    if (off == 0) {
        KM_LOG_ERR("%sparsing error for %s", "CertificateChain");
        free_chain(chain);
        return 0;
    }
    if (chain->count < 1 || chain->count > KEYBOX_MAX_CHAIN_PARSE) {
        KM_LOG_ERR("%sno certificate number");
        free_chain(chain);
        return 0;
    }
    chain->items = static_cast<keybox_item *>(
        TEE_Malloc(sizeof(keybox_item) * static_cast<size_t>(chain->count), TEE_MALLOC_FILL_ZERO));
    if (chain->items == nullptr) {
        KM_LOG_ERR("%scannot allocate memory fo certificates");
        free_chain(chain);
        return 0;
    }
    for (int32_t k = 0; k < chain->count; k++) {
        size_t used = run(KEYBOX_EL_CERTIFICATE, ctx, e.content + off, e.content_len - off, &chain->items[k]);
        if (used == 0) {
            KM_LOG_ERR("%sparsing error for %s", "CertificateChain");
            free_chain(chain);
            return 0;
        }
        off += used;
    }
    keybox_cert_chain **slot = alg == KEYBOX_ALG_ECDSA ? &ctx->ecdsa_chain : &ctx->rsa_chain;
    free_chain(*slot);
    *slot = chain;
    return e.consumed;
}

// The count is one or two decimal digits; any other content sets 0, which
// the chain refuses.
size_t parse_NumberOfCertificates(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg) {
    if (invalid_arg(__func__, ctx, text, arg, KEYBOX_EL_NUMBER_OF_CERTIFICATES)) return 0;
    Element e{};
    if (!open_element(__func__, keybox_elements[KEYBOX_EL_NUMBER_OF_CERTIFICATES], text, len, nullptr, nullptr, &e))
        return 0;
    int32_t count = 0;
    bool digits = e.content_len == 1 || e.content_len == 2;
    for (size_t k = 0; digits && k < e.content_len; k++) {
        uint8_t c = e.content[k];
        digits = c >= '0' && c <= '9';
        count = count * 10 + (c - '0');
    }
    static_cast<keybox_cert_chain *>(arg)->count = digits ? count : 0;
    return e.consumed;
}

size_t parse_Certificate(keybox_parser_ctx *ctx, const uint8_t *text, size_t len, void *arg) {
    if (invalid_arg(__func__, ctx, text, arg, KEYBOX_EL_CERTIFICATE)) return 0;
    Element e{};
    if (!open_pem_element(__func__, KEYBOX_EL_CERTIFICATE, text, len, &e)) return 0;
    // An empty certificate, or one whose copy cannot be made, is kept
    // without data; the import refuses it when it converts it.
    keybox_item *item = static_cast<keybox_item *>(arg);
    item->format = KEYBOX_FORMAT_PEM;
    size_t n = 0;
    const uint8_t *pem = get_trimed_string(e.content, e.content_len, &n);
    if (pem == nullptr) {
        KM_LOG_ERR("%sget_trimed_string fail, cert len is %u", static_cast<unsigned>(e.content_len));
        return e.consumed;
    }
    item->len = static_cast<uint32_t>(n);
    item->data = copy_bytes(pem, n);
    if (item->data == nullptr) KM_LOG_ERR("%sallocation error for cert data(len %u)", static_cast<unsigned>(n));
    return e.consumed;
}

const keybox_cert_chain *chain_of(const keybox_parser_ctx *ctx, int index) {
    if (ctx == nullptr) return nullptr;
    if (index == KEYBOX_ALG_ECDSA) return ctx->ecdsa_chain;
    if (index == KEYBOX_ALG_RSA) return ctx->rsa_chain;
    return nullptr;
}

// Zero bytes count as white space too, so a terminator at the end of the text is trimmed along
// with line breaks.
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// The base64 alphabet of RFC 4648: byte value to 6-bit value, 0xFF outside.
struct ReverseTable {
    uint8_t v[256];
    // Evaluated at compile time. Everything starts as 0xFF and the alphabet is laid over it: "A"
    // becomes 0, "a" 26, "0" 52 and "/" 63. The padding sign "=" keeps 0xFF, which is why the code
    // below tests for it separately.
    constexpr ReverseTable() : v() {
        for (int k = 0; k < 256; k++) v[k] = 0xFF;
        for (int k = 0; k < 26; k++) {
            v['A' + k] = static_cast<uint8_t>(k);
            v['a' + k] = static_cast<uint8_t>(26 + k);
        }
        for (int k = 0; k < 10; k++) v['0' + k] = static_cast<uint8_t>(52 + k);
        v[static_cast<uint8_t>('+')] = 62;
        v[static_cast<uint8_t>('/')] = 63;
    }
};
constexpr ReverseTable b64_reverse_table;

// Copies into `out` (room for `cap` bytes) every byte of the body that is in
// the alphabet or is "=", in order; the kept count, or -1 when it would not
// fit.
long remove_extra_characters(const uint8_t *body, size_t len, uint8_t *out, size_t cap) {
    size_t kept = 0;
    for (size_t k = 0; k < len; k++) {
        uint8_t c = body[k];
        if (b64_reverse_table.v[c] == 0xFF && c != '=') continue;
        // Tested before the write, so `out` never receives more than `cap` bytes. base64_decode
        // passes the full input length as `cap`, and since the body lies within that input, the
        // limit is not reached there.
        if (kept == cap) {
            KM_LOG_ERR("%sfailed");
            return -1;
        }
        out[kept++] = c;
    }
    return static_cast<long>(kept);
}

// The body of a PEM block (see base64_decode); the whole input without
// armour.
void pem_body(const uint8_t *data, size_t len, const uint8_t **body, size_t *body_len) {
    *body = data;
    *body_len = len;
    // The armour has to start within the first 20 positions; otherwise the input is taken as bare
    // base64. Once it is found, the body length drops to 0, so incomplete armour yields an empty
    // body, which base64_decode refuses, and not a decode of the header text.
    const uint8_t *begin = base64_find_str(data, len, "-----BEGIN", 20);
    if (begin == nullptr) return;
    *body_len = 0;
    const uint8_t *after = begin + 10;
    // Finds the dashes that end the BEGIN line, so the label between them never reaches the
    // decoder. The search starts 10 bytes on, the length of "-----BEGIN", or it would match the
    // opening dashes again.
    const uint8_t *dashes = base64_find_str(after, static_cast<size_t>(data + len - after), "-----", 100);
    // The END line is looked for in the last 50 bytes only, or in the whole input if that is
    // shorter. "-----END CERTIFICATE-----" takes 25 of them, which leaves 25 for trailing bytes.
    size_t tail = len < 50 ? len : 50;
    const uint8_t *end = base64_find_str(data + len - tail, tail, "-----END", tail);
    if (dashes == nullptr || end == nullptr) return;
    *body = dashes + 5;
    // The two searches are independent and may hit the same dashes. In "-----BEGIN-----END" both
    // match at offset 10, the body would start at 15, and end - body would be negative; the length
    // stays 0 instead.
    if (end > *body) *body_len = static_cast<size_t>(end - *body);
}

}  // namespace

extern "C" {

int keybox_parser_init(keybox_parser_ctx **ctx, const uint8_t *text, uint32_t len) {
    if (ctx == nullptr || text == nullptr) {
        KM_LOG_ERR("%sinvalid ctx pointer");
        return 0;
    }
    // On the first call the static context is all null and nothing is freed. Later calls
    // invalidate pointers obtained earlier through the getters.
    keybox_parser_free(&g_ctx);
    g_ctx.text = text;
    g_ctx.text_len = len;
    for (auto &el : keybox_elements) el.name_len = strlen(el.name);
    *ctx = &g_ctx;
    return 1;
}

// Expects a context fresh from keybox_parser_init: judging by the contents works because the key
// and chain slots start out null. After a failure the parts already stored remain until
// keybox_parser_free or the next init. Returns 1 for a complete keybox and 0 otherwise.
int keybox_parser_parse(keybox_parser_ctx *ctx) {
    if (ctx == nullptr || ctx->text == nullptr) {
        KM_LOG_ERR("%sinvalid ctx pointer");
        return 0;
    }
    // Every failure leaves the context incomplete, so the check decides.
    run(KEYBOX_EL_KEYBOX, ctx, ctx->text, ctx->text_len, nullptr);
    return keybox_parser_validate(ctx);
}

// Complete means a device ID, both private keys with data and both chains with at least one entry.
// The certificates themselves are not looked at, so a chain whose entries lack data still passes.
int keybox_parser_check(const keybox_parser_ctx *ctx, int) {
    if (ctx == nullptr || ctx->device_id.data == nullptr) return 0;
    const keybox_item *keys[] = {ctx->ecdsa_key, ctx->rsa_key};
    for (const keybox_item *k : keys)
        if (k == nullptr || k->data == nullptr || k->len == 0) return 0;
    const keybox_cert_chain *chains[] = {ctx->ecdsa_chain, ctx->rsa_chain};
    for (const keybox_cert_chain *c : chains)
        if (c == nullptr || c->count < 1 || c->items == nullptr) return 0;
    return 1;
}

int keybox_parser_validate(const keybox_parser_ctx *ctx) { return keybox_parser_check(ctx, 0); }

int keybox_parser_dump(const keybox_parser_ctx *ctx) { return keybox_parser_check(ctx, 1); }

// The returned item belongs to the context and must not be freed by the caller. Null means an
// unknown index or a key that was not parsed.
const keybox_item *keybox_parser_get_key(const keybox_parser_ctx *ctx, int index) {
    if (ctx == nullptr) return nullptr;
    if (index == KEYBOX_ALG_ECDSA) return ctx->ecdsa_key;
    if (index == KEYBOX_ALG_RSA) return ctx->rsa_key;
    return nullptr;
}

const keybox_item *keybox_parser_get_cert_chain(const keybox_parser_ctx *ctx, int index, int32_t *count) {
    const keybox_cert_chain *chain = chain_of(ctx, index);
    // Written before the limit below is applied, so a chain longer than KEYBOX_MAX_CHAIN_GET gives
    // a null result together with its real count. Callers must test the pointer and not the count.
    if (count != nullptr) *count = chain != nullptr ? chain->count : 0;
    if (chain == nullptr || chain->count < 1 || chain->count > KEYBOX_MAX_CHAIN_GET) return nullptr;
    return chain->items;
}

// Releases the contents but not the context, which is static. Clearing the slots makes a repeated
// call harmless and lets the next parse start from empty ones.
void keybox_parser_free(keybox_parser_ctx *ctx) {
    if (ctx == nullptr) return;
    keybox_free_buffer(&ctx->device_id);
    free_item(ctx->ecdsa_key);
    free_item(ctx->rsa_key);
    free_chain(ctx->ecdsa_chain);
    free_chain(ctx->rsa_chain);
    ctx->ecdsa_key = ctx->rsa_key = nullptr;
    ctx->ecdsa_chain = ctx->rsa_chain = nullptr;
}

// A bounded search for text that need not end in a zero byte. `avail` limits what may be read,
// while `window` limits only where a match may start: with avail 10, a needle of 3 and window 4,
// starts 0 to 3 are tried and a match may reach offset 5. An empty needle matches at once.
const uint8_t *keybox_find_str(const uint8_t *text, size_t avail, const char *needle, size_t window) {
    if (text == nullptr || needle == nullptr) return nullptr;
    size_t n = strlen(needle);
    if (n == 0) return text;
    // Without this test the subtraction below would wrap to a huge count of start positions.
    if (n > avail) return nullptr;
    size_t starts = avail - n + 1;  // positions where the whole needle fits
    if (window < starts) starts = window;
    size_t k = 0;
    while (k < starts) {
        // Jumps to the next place where the first byte fits, so the full comparison runs just
        // there. The comparison stays within `avail` because `starts` was cut to positions where
        // the whole needle fits.
        const void *hit = memchr(text + k, static_cast<unsigned char>(needle[0]), starts - k);
        if (hit == nullptr) return nullptr;
        k = static_cast<size_t>(static_cast<const uint8_t *>(hit) - text);
        if (memcmp(text + k, needle, n) == 0) return text + k;
        k++;
    }
    return nullptr;
}

// Trims without copying: the result points into `text`. When nothing is left it returns null and
// does not touch *out_len, so callers preset that value.
const uint8_t *get_trimed_string(const uint8_t *text, size_t len, size_t *out_len) {
    if (text == nullptr || out_len == nullptr) return nullptr;
    size_t lo = 0, hi = len;
    while (lo < hi && is_space(text[lo])) lo++;
    while (hi > lo && is_space(text[hi - 1])) hi--;
    if (lo == hi) return nullptr;
    *out_len = hi - lo;
    return text + lo;
}

void keybox_free_buffer(keybox_buffer *buf) {
    if (buf == nullptr || buf->data == nullptr) return;
    // One byte more than len, matching the terminator that parse_Keybox allocates. A buffer passed
    // here must therefore have been allocated with len + 1 bytes.
    zul_wipe(buf->data, static_cast<long>(buf->len) + 1);
    TEE_Free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
}

// Accepts PEM or bare base64 and returns a new buffer that the caller must release with TEE_Free.
// On failure the result is null, and *out_len is 0 if it was given.
uint8_t *base64_decode(const uint8_t *data, uint32_t len, uint32_t *out_len) {
    if (out_len != nullptr) *out_len = 0;
    if (data == nullptr || len == 0 || out_len == nullptr) return nullptr;
    // As large as the input, which is always enough because filtering can only remove bytes.
    km::WipedBuffer scratch_owner(len);
    uint8_t *scratch = scratch_owner.data();
    if (scratch == nullptr) return nullptr;
    const uint8_t *body = nullptr;
    size_t body_len = 0;
    pem_body(data, len, &body, &body_len);
    long kept = remove_extra_characters(body, body_len, scratch, len);
    uint8_t *out = nullptr;
    if (kept < 0) {
        // The lower bound of 4 also covers an empty body and makes the two padding reads at the
        // end of scratch valid.
        KM_LOG_ERR("%sremove_extra_characters return null");
    } else if (kept < 4 || kept % 4 != 0) {
        KM_LOG_ERR("%snot proper input_length=%u", static_cast<unsigned>(kept));
    } else {
        // Four characters carry three bytes, less one for each "=" in the last two places: 8
        // characters ending in "==" give 6 - 2 = 4 bytes. With at least 4 characters, n is never
        // 0.
        size_t n = static_cast<size_t>(kept) / 4 * 3;
        if (scratch[kept - 1] == '=') n--;
        if (scratch[kept - 2] == '=') n--;
        out = static_cast<uint8_t *>(TEE_Malloc(n, TEE_MALLOC_FILL_ZERO));
        if (out != nullptr) {
            size_t w = 0;
            for (long g = 0; g < kept && w < n; g += 4) {
                uint32_t bits = 0;
                for (int k = 0; k < 4; k++) {
                    uint8_t c = scratch[g + k];
                    // Padding contributes six zero bits. For "TWE=" the values 19, 22, 4 and 0
                    // form 0x4D6100; n is 2, so 0x4D and 0x61 are written and the last byte is
                    // dropped by the w < n test.
                    bits = bits << 6 | (c == '=' ? 0u : b64_reverse_table.v[c]);
                }
                for (int k = 2; k >= 0 && w < n; k--) out[w++] = static_cast<uint8_t>(bits >> (8 * k));
            }
            *out_len = static_cast<uint32_t>(n);
        }
    }
    return out;
}

// Same bounds and window rules as keybox_find_str, including a null result for null text.
const uint8_t *base64_find_str(const uint8_t *text, size_t avail, const char *needle, size_t window) {
    return keybox_find_str(text, avail, needle, window);
}

}  // extern "C"
