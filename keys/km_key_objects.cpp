// Key-object list.
#include "km_key_objects.h"

extern "C" int km_key_objects_init(void) { return 0; }

extern "C" void km_key_objects_clean(void) {}
