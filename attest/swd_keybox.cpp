// Keybox import (command 18).
//
// The private keys exist in plain only inside the command: as PEM text in
// the reader's context (released as soon as the DER copies are made) and as
// DER in the key sets; every copy is wiped before it is freed. They leave
// the TA only inside the two encrypted attestation key blobs.
#include "attest/swd_keybox.h"

#include <initializer_list>

#include "attest/km_keybox.h"
#include "attest/swd_attest_keys.h"
#include "attest/swd_uak.h"
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/km_scoped.h"
#include "core/km_tags.h"
#include "core/swd_handlers.h"
#include "core/tz_adapter.h"
#include "core/zul.h"
#include "platform/include/tee_internal_api.h"

namespace {

// Entry words of the sets a keybox makes.
constexpr uint32_t kWord1 = 1;
constexpr uint32_t kKeyWord2 = 2;
constexpr uint32_t kCertWord2 = 0;

const uint32_t kResultTags[SWD_GAK_RESULTS] = {KM_TAG_GAK_RSA_KEY_BLOB, KM_TAG_GAK_RSA_TOKEN, KM_TAG_ATTEST_EC_KEY_BLOB,
                                               KM_TAG_ATTEST_EC_TOKEN,  KM_TAG_GAK_RSA_CHAIN, KM_TAG_GAK_EC_CHAIN};

// The conversion helpers below are parts of generate_prov_key_blob_set and
// log under its name.
constexpr char kConvertStep[] = "generate_prov_key_blob_set";

// Owner and algorithm bits of keybox index 0 (RSA) and 1 (ECDSA).
uint32_t set_type(int index) {
    // RSA gives 0x2000 | 0x0100 = 0x2100 and any other index gives 0x2200, the same values as the
    // two GAK slot types. The slot loader compares the owner bits, so they must survive into the
    // entry type.
    return PROV_KEY_OWNER_GAK | (index == KEYBOX_ALG_RSA ? PROV_KEY_ALG_RSA : PROV_KEY_ALG_EC);
}

// The four sets: they wipe and free their DER on every path.
struct KeySets {
    // Both arrays are indexed by keybox algorithm. They start zeroed so that the destructor can
    // run after an early return, when some sets were never filled.
    prov_key_blob_set key[2] = {};
    prov_key_blob_set chain[2] = {};
    KeySets() = default;
    // A copy would share the entry arrays and free them a second time.
    KeySets(const KeySets &) = delete;
    KeySets &operator=(const KeySets &) = delete;
    ~KeySets() {
        for (auto &s : key) free_attestation_key_blob(&s);
        for (auto &s : chain) free_attestation_key_blob(&s);
    }
};

// The parser context, released (wiped) when the conversion is done or fails.
struct ParserGuard {
    keybox_parser_ctx *ctx = nullptr;
    ParserGuard() = default;
    ParserGuard(const ParserGuard &) = delete;
    ParserGuard &operator=(const ParserGuard &) = delete;
    ~ParserGuard() { release(); }
    // Runs once explicitly in make_results and again from the destructor. Clearing ctx makes the
    // second run pass null instead of a context already freed.
    void release() {
        keybox_parser_free(ctx);
        ctx = nullptr;
    }
};

void free_results(km_blob out[SWD_GAK_RESULTS]) {
    for (int k = 0; k < SWD_GAK_RESULTS; k++) {
        TEE_Free(out[k].data);
        out[k] = {nullptr, 0};
    }
}

// The DER of one PEM item into an entry.
int convert(const keybox_item *item, uint32_t type, uint32_t word2, prov_key_blob *entry) {
    uint32_t n = 0;
    uint8_t *der = item != nullptr ? base64_decode(item->data, item->len, &n) : nullptr;
    if (der == nullptr) {
        KM_LOG_ERR_AS(kConvertStep, "%serror during convert to der");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    entry->type = type;
    entry->word1 = kWord1;
    entry->word2 = word2;
    entry->len = n;
    entry->data = der;
    return 0;
}

int convert_key(const keybox_parser_ctx *ctx, int index, prov_key_blob_set *set) {
    set->entries = static_cast<prov_key_blob *>(TEE_Malloc(sizeof(prov_key_blob), TEE_MALLOC_FILL_ZERO));
    if (set->entries == nullptr) {
        KM_LOG_ERR_AS(kConvertStep, "%sallocation error");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    int rc = convert(keybox_parser_get_key(ctx, index), set_type(index) | PROV_KEY_ITEM_PRIVATE, kKeyWord2,
                     &set->entries[0]);
    if (rc == 0) set->count = 1;
    return rc;
}

int convert_chain(const keybox_parser_ctx *ctx, int index, prov_key_blob_set *set) {
    int32_t count = 0;
    const keybox_item *items = keybox_parser_get_cert_chain(ctx, index, &count);
    if (items == nullptr) {
        KM_LOG_ERR_AS(kConvertStep, "%skeybox_parser_get_cert_chain() failed");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    set->entries = static_cast<prov_key_blob *>(
        TEE_Malloc(sizeof(prov_key_blob) * static_cast<size_t>(count), TEE_MALLOC_FILL_ZERO));
    if (set->entries == nullptr) {
        KM_LOG_ERR_AS(kConvertStep, "%sallocation error");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    set->count = static_cast<uint32_t>(count);
    for (int32_t k = 0; k < count; k++) {
        int rc = convert(&items[k], set_type(index) | (PROV_KEY_ITEM_CERT + static_cast<uint32_t>(k)), kCertWord2,
                         &set->entries[k]);
        if (rc != 0) return rc;
    }
    return 0;
}

int make_results(const uint8_t *xml, uint32_t len, km_blob out[SWD_GAK_RESULTS]) {
    ParserGuard parser;
    if (keybox_parser_init(&parser.ctx, xml, len) != 1) {
        KM_LOG_ERR_AS(kConvertStep, "%serror during keybox parser init");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (keybox_parser_parse(parser.ctx) != 1) {
        KM_LOG_ERR_AS(kConvertStep, "%serror during parse keybox xml");
        return KM_ERROR_INCOMPATIBLE_KEY_FORMAT;
    }
    keybox_parser_dump(parser.ctx);
    KeySets sets;
    for (int index : {KEYBOX_ALG_RSA, KEYBOX_ALG_ECDSA})
        if (int rc = convert_key(parser.ctx, index, &sets.key[index])) return rc;
    for (int index : {KEYBOX_ALG_RSA, KEYBOX_ALG_ECDSA})
        if (int rc = convert_chain(parser.ctx, index, &sets.chain[index])) return rc;
    parser.release();  // the PEM copies are no longer needed
    // Every set holds at least one entry here.
    int rc = seal_attestation_key_set(&sets.key[KEYBOX_ALG_RSA], &out[SWD_GAK_RSA_BLOB], &out[SWD_GAK_RSA_TOKEN]);
    if (rc == 0)
        rc = seal_attestation_key_set(&sets.key[KEYBOX_ALG_ECDSA], &out[SWD_GAK_EC_BLOB], &out[SWD_GAK_EC_TOKEN]);
    km_blob *rsa_chain = &out[SWD_GAK_RSA_CHAIN], *ec_chain = &out[SWD_GAK_EC_CHAIN];
    if (rc == 0) rc = encode_attestation_key_blob(&sets.chain[KEYBOX_ALG_RSA], &rsa_chain->data, &rsa_chain->len);
    if (rc == 0) rc = encode_attestation_key_blob(&sets.chain[KEYBOX_ALG_ECDSA], &ec_chain->data, &ec_chain->len);
    return rc;
}

}  // namespace

extern "C" {

int generate_prov_key_blob_set(const uint8_t *xml, uint32_t len, km_blob out[SWD_GAK_RESULTS]) {
    for (int k = 0; k < SWD_GAK_RESULTS; k++) out[k] = {nullptr, 0};
    if (xml == nullptr || len == 0) {
        KM_LOG_ERR("%sinvalid argument");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    int rc = make_results(xml, len, out);
    if (rc != 0) free_results(out);
    return rc;
}

int swd_install_gak(KM_INDATA *in, KM_OUTDATA *out) {
    km_blob input = {in->bin0 != nullptr ? in->bin0->data : nullptr,
                     in->bin0 != nullptr ? static_cast<uint32_t>(in->bin0->length) : 0u};
    km::WipedBuffer unwrapped;
    if (swd_peer_wrapped(in->int0)) {
        km_blob plain = {nullptr, 0};
        km_blob peer = {const_cast<uint8_t *>(swd_peer_ta_uuid), SWD_PEER_TA_UUID_LEN};
        int rc = tz_unwrap_object(&input, &plain, &peer);
        if (rc != 0) {
            KM_LOG_ERR("%stz_unwrap_object failed. %d", rc);
            return rc;
        }
        unwrapped = km::WipedBuffer(plain.data, plain.len);
        input = plain;
    }
    // Every failure from the empty-input check on is logged as the import's.
    km_blob results[SWD_GAK_RESULTS];
    int rc = generate_prov_key_blob_set(input.data, input.len, results);
    unwrapped.reset();
    if (rc != 0) {
        KM_LOG_ERR("%skeymaster_install_gak error %d", rc);
        return rc;
    }
    km::ParamSetPtr par(sk_KM_PARAM_new_null());
    if (!par) {
        free_results(results);
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    for (int k = 0; k < SWD_GAK_RESULTS && rc == 0; k++) {
        if (km_add_tag(par.get(), kResultTags[k], &results[k], 0) != 1) {
            KM_LOG_ERR("%skm_add_tag() failed");
            rc = KM_ERROR_UNKNOWN_ERROR;
        }
    }
    free_results(results);
    if (rc != 0) return rc;
    sk_KM_PARAM_pop_free(out->par, KM_PARAM_free);
    out->par = par.release();
    return 0;
}

}  // extern "C"
