// Differential fuzzer of the TA's own DER reader and writer: every input is
// read as a request, a plain key blob and a blob envelope by the TA's reader
// and by the library's template decoder, which must agree (both refuse, or
// both give the same object after the same number of bytes); what decodes is
// written by the TA's writer and by the template encoder, which must give the
// same bytes. An answer message decoded by the template is written both ways
// too. Any disagreement stops the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/mem.h>

#include "core/km_der.h"
#include "core/km_types.h"
#include "keys/swd_key_blob.h"
#include "platform/host/host_control.h"
#include "tests/support/der_compare.h"

namespace {

[[noreturn]] void disagree(const char *what) {
    std::fprintf(stderr, "fuzz_der: the TA's codec and the template codec disagree on %s\n", what);
    std::abort();
}

// The template encoder's bytes of obj against those the TA's writer puts out
// after measuring it; an object the writer does not take is not compared.
template <typename Der>
void check_writer(const Der &d, bool measured, const void *obj, const ASN1_ITEM *item, const char *what) {
    if (!measured) return;
    uint8_t *t = nullptr;
    int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(const_cast<void *>(obj)), &t, item);
    uint8_t *w = static_cast<uint8_t *>(OPENSSL_malloc(d.size() > 0 ? d.size() : 1));
    if (w == nullptr) abort();
    d.write(w);
    bool same = n > 0 && static_cast<size_t>(n) == d.size() && std::memcmp(t, w, d.size()) == 0;
    OPENSSL_free(t);
    OPENSSL_free(w);
    if (!same) disagree(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        host::console_set_sink([](const std::string &) {});
    }
    // An exact-size copy, so a read past the input is caught.
    uint8_t *der = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(der, data, size);

    if (!der_compare::same_decoding<KM_INDATA>(der, size, d2i_KM_INDATA, ASN1_ITEM_rptr(KM_INDATA), KM_INDATA_free))
        disagree("a request");

    KM_KEY_BLOB *kb = nullptr;
    if (!der_compare::same_decoding<KM_KEY_BLOB>(der, size, d2i_KM_KEY_BLOB, ASN1_ITEM_rptr(KM_KEY_BLOB),
                                                 KM_KEY_BLOB_free, &kb))
        disagree("a key blob");
    if (kb != nullptr) {
        km::BlobDer d;
        bool m = d.measure(kb->ver, kb->key, kb->par, km::BlobDer::SetForm::kExplicitOptional);
        check_writer(d, m, kb, ASN1_ITEM_rptr(KM_KEY_BLOB), "writing a key blob");
        KM_KEY_BLOB_free(kb);
    }

    KM_EKEY_BLOB *e = nullptr;
    if (!der_compare::same_decoding<KM_EKEY_BLOB>(der, size, d2i_KM_EKEY_BLOB, ASN1_ITEM_rptr(KM_EKEY_BLOB),
                                                  KM_EKEY_BLOB_free, &e))
        disagree("an envelope");
    if (e != nullptr) {
        km::BlobDer d;
        bool m = d.measure(e->enc_ver, e->ekey, e->enc_par, km::BlobDer::SetForm::kPlainRequired);
        check_writer(d, m, e, ASN1_ITEM_rptr(KM_EKEY_BLOB), "writing an envelope");
        KM_EKEY_BLOB_free(e);
    }

    const unsigned char *p = der;
    KM_OUTDATA *o =
        reinterpret_cast<KM_OUTDATA *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(size), ASN1_ITEM_rptr(KM_OUTDATA)));
    if (o != nullptr) {
        km::OutDataDer d;
        bool m = d.measure(o);
        check_writer(d, m, o, ASN1_ITEM_rptr(KM_OUTDATA), "writing an answer");
        KM_OUTDATA_free(o);
    }
    std::free(der);
    return 0;
}
