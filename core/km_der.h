/*
 * DER of the TA's own types, measured once and written once.
 *
 * The bytes are those the library's template encoder writes for the same
 * objects (INTEGER contents by i2c_ASN1_INTEGER, a SET OF in DER order), but
 * without the template walker, which measures every nested element again
 * for each level and sorts through allocations of its own. An object this
 * writer does not take (a required field missing, a parameter without a tag
 * word) is left to the template encoder by the callers.
 *
 * Use: measure() once; when it answers true, size() is the whole encoding
 * and write(out) puts exactly size() bytes at out, which cannot fail. The
 * objects measured must not change between the two calls.
 */
#ifndef KM_DER_H
#define KM_DER_H

#ifdef __cplusplus

#include <stddef.h>
#include <stdint.h>

#include "core/km_types.h"

namespace km {

// One SET OF KM_PARAM (its content; the caller writes the SET header).
class ParamSetDer {
public:
    ParamSetDer() = default;
    ~ParamSetDer();
    ParamSetDer(const ParamSetDer &) = delete;
    ParamSetDer &operator=(const ParamSetDer &) = delete;

    // False when an element is not taken (null, no tag word, an INTEGER
    // that does not encode) or memory for the sorting runs out. A null set
    // measures as empty.
    bool measure(const STACK_OF(KM_PARAM) *set);
    size_t content_size() const { return content_; }
    // The elements in DER order; content_size() bytes.
    void write(uint8_t *out) const;

private:
    struct Element {
        const uint8_t *der;  // in scratch_
        size_t len;
    };
    const STACK_OF(KM_PARAM) *set_ = nullptr;
    size_t content_ = 0;
    size_t count_ = 0;
    Element inline_elements_[16];
    Element *elements_ = nullptr;
    uint8_t inline_scratch_[1024];
    uint8_t *scratch_ = nullptr;  // the encodings, unsorted; wiped when done
};

// KM_OUTDATA. The answer is measured as it stands: the caller deletes its
// internal and hidden parameters first. A `log` field is not taken.
class OutDataDer {
public:
    bool measure(const KM_OUTDATA *out);
    size_t size() const { return size_; }
    void write(uint8_t *out) const;

private:
    const KM_OUTDATA *msg_ = nullptr;
    ParamSetDer par_;
    size_t body_ = 0, size_ = 0;
};

// A SEQUENCE of an INTEGER, an OCTET STRING and a SET OF KM_PARAM, the set
// either [0] EXPLICIT OPTIONAL (the plain key blob) or untagged and required
// (the envelope).
class BlobDer {
public:
    enum class SetForm { kExplicitOptional, kPlainRequired };
    bool measure(const ASN1_INTEGER *ver, const ASN1_OCTET_STRING *bytes, const STACK_OF(KM_PARAM) *set, SetForm form);
    size_t size() const { return size_; }
    void write(uint8_t *out) const;

private:
    const ASN1_INTEGER *ver_ = nullptr;
    const ASN1_OCTET_STRING *bytes_ = nullptr;
    const STACK_OF(KM_PARAM) *set_ = nullptr;
    SetForm form_ = SetForm::kPlainRequired;
    ParamSetDer par_;
    size_t body_ = 0, size_ = 0;
};

}  // namespace km

#endif /* __cplusplus */

#endif /* KM_DER_H */
