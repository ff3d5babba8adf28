// Feeds arbitrary bytes to the keybox reader as the keybox text (init, parse,
// free), and every key and certificate it finds to the PEM decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attest/km_keybox.h"
#include "core/km_log.h"
#include "platform/host/host_control.h"
#include "platform/include/tee_internal_api.h"

namespace {

void decode(const keybox_item *item) {
    if (item == nullptr) return;
    uint32_t n = 0;
    uint8_t *der = base64_decode(item->data, item->len, &n);
    TEE_Free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        host::console_set_sink([](const std::string &) {});
    }
    // An exact-size copy, so a read past the text is caught.
    uint8_t *text = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(text, data, size);
    keybox_parser_ctx *ctx = nullptr;
    if (keybox_parser_init(&ctx, text, static_cast<uint32_t>(size)) == 1) {
        keybox_parser_parse(ctx);
        for (int alg : {KEYBOX_ALG_RSA, KEYBOX_ALG_ECDSA}) {
            decode(keybox_parser_get_key(ctx, alg));
            int32_t count = 0;
            const keybox_item *items = keybox_parser_get_cert_chain(ctx, alg, &count);
            for (int32_t k = 0; items != nullptr && k < count; k++) decode(&items[k]);
        }
        keybox_parser_free(ctx);
    }
    std::free(text);
    km_log_free();
    return 0;
}
