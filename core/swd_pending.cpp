// Handlers of commands this build does not serve yet: they answer
// KM_ERROR_UNIMPLEMENTED.
#include "core/km_errors.h"
#include "core/km_log.h"
#include "core/swd_handlers.h"

namespace {
int unimplemented(const char *name) {
    KM_LOG_ERR("%s%s: not available", name);
    return KM_ERROR_UNIMPLEMENTED;
}
}  // namespace

#define KM_PENDING(fn) \
    extern "C" int fn(KM_INDATA *, KM_OUTDATA *) { return unimplemented(#fn); }

KM_PENDING(swd_install_gak)
