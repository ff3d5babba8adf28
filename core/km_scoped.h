/*
 * Scoped ownership for function bodies: the owners of the service's own
 * types, beside the generic ones of base/km_owners.h (km::WipedOctets,
 * km::WipedBuffer, km::SecretBn, km::HeapBytes, km::wipe_free_slot), which
 * this header includes:
 *
 *   km::ParamSetPtr   a STACK_OF(KM_PARAM) freed with every element
 *   km::InDataPtr, km::OutDataPtr, km::ParamPtr   the message types
 */
#ifndef KM_SCOPED_H
#define KM_SCOPED_H

#ifdef __cplusplus

#include <memory>

#include "base/km_owners.h"
#include "core/km_types.h"

namespace km {

/* Deleters of the TA's own types: a parameter set with every element
 * (KM_PARAM_free wipes hidden values), one parameter, and the two messages
 * (their frees wipe the byte-string fields). Null is a no-op. */
struct ParamSetDeleter {
    void operator()(STACK_OF(KM_PARAM) *s) const { sk_KM_PARAM_pop_free(s, KM_PARAM_free); }
};
struct ParamDeleter {
    void operator()(KM_PARAM *p) const { KM_PARAM_free(p); }
};
struct InDataDeleter {
    void operator()(KM_INDATA *m) const { KM_INDATA_free(m); }
};
struct OutDataDeleter {
    void operator()(KM_OUTDATA *m) const { KM_OUTDATA_free(m); }
};

/* Owners of a parameter set, a parameter, a request and an answer. */
using ParamSetPtr = std::unique_ptr<STACK_OF(KM_PARAM), ParamSetDeleter>;
using ParamPtr = std::unique_ptr<KM_PARAM, ParamDeleter>;
using InDataPtr = std::unique_ptr<KM_INDATA, InDataDeleter>;
using OutDataPtr = std::unique_ptr<KM_OUTDATA, OutDataDeleter>;

}  // namespace km

#endif /* __cplusplus */

#endif /* KM_SCOPED_H */
