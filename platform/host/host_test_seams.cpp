// The platform's answers to the TA's test seams: the setting fips_fault.
// Only programs built with the seams reference this file.
#include <string>

#include "platform/host/host_settings.h"
#include "platform/include/tee_test.h"

extern "C" const char *tee_test_fips_faults(void) {
    static std::string names;
    auto v = host::setting("fips_fault");
    if (!v) return nullptr;
    names = *v;
    return names.c_str();
}
