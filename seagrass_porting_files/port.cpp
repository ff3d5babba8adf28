// Heap, random bytes and time of the crypto library and the crypto module,
// taken from the TEE Internal Core API.
#include "seagrass_porting_files/port.h"

#include <string.h>

#include "base/km_bytes.h"
#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_runtime.h"

extern "C" {

const char TZ_APP_NAME[9] = "vornkeep";

uint8_t drbg_time_vector[16];
uint32_t drbg_time_counter = 0;

void *port_malloc(size_t size) { return TEE_Malloc(size, TEE_MALLOC_FILL_ZERO); }

void *port_realloc(void *ptr, size_t size) { return TEE_Realloc(ptr, size); }

void port_free(void *ptr) { TEE_Free(ptr); }

void port_tee_random(void *buf, size_t len) { TEE_GenerateRandom(buf, len); }

// The crypto library's allocation hooks (weak references in the library):
// every allocation of the library comes from the TEE heap, so buffers pass
// freely between TEE_Malloc and OPENSSL_free.
void *OPENSSL_memory_alloc(size_t size) { return port_malloc(size); }

void OPENSSL_memory_free(void *ptr) { port_free(ptr); }

size_t OPENSSL_memory_get_size(void *ptr) { return tee_rt_heap_size(ptr); }

uint64_t port_time(uint64_t *out) {
    TEE_Time t;
    TEE_GetSystemTime(&t);
    uint64_t v = t.seconds;
    if (out != nullptr) *out = v;
    return v;
}

void port_time_vector(uint8_t *block, uint32_t *counter) {
    static int first_call_done = 0;
    if (block == nullptr) return;
    if (!first_call_done) {
        first_call_done = 1;
        TEE_Time t;
        TEE_GetSystemTime(&t);
        km_put_le32(block, t.seconds);
        km_put_le32(block + 4, t.millis * 1000u);
        km_put_le32(block + 8, *counter);
        km_put_le32(block + 12, 0); /* the process identifier is 0 under the TEE */
        (*counter)++;
        return;
    }
    for (int k = 15; k >= 0; k--) {
        if (++block[k] != 0) break;
    }
}

void port_abort(void) { _TEE_Panic(0, "seagrass_porting_files/abort", 9); }

}  // extern "C"
