// Configured state of the TA.
#include "swd_configure.h"

namespace {
int g_configured = 0;
}

extern "C" int swd_is_configured(void) { return g_configured; }
