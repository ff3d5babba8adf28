// The TEE heap: zero-filled blocks with a size header. Freeing wipes the
// block. The crypto library's allocator uses the same heap, so a block may be
// released by either side.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/host/host_control.h"
#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_runtime.h"

namespace {

constexpr uint64_t kMagic = 0x4b4d484541503031ull;  // marks live blocks

struct alignas(16) Header {
    size_t size;
    uint64_t magic;
};
static_assert(sizeof(Header) == 16, "heap header keeps 16-byte alignment");

long g_fail_nth = -1;
bool g_fail_all = false;
size_t g_live = 0;
uint64_t g_allocs = 0;
std::function<void(const uint8_t *, size_t)> g_free_observer;

bool should_fail() {
    if (g_fail_all) return true;
    if (g_fail_nth < 0) return false;
    if (g_fail_nth-- == 0) {
        g_fail_nth = -1;
        return true;
    }
    return false;
}

Header *header_of(void *p) {
    Header *h = static_cast<Header *>(p) - 1;
    if (h->magic != kMagic) _TEE_Panic(TEE_ERROR_BAD_STATE, "platform/host/tee_heap.cpp", __LINE__);
    return h;
}

// Zeroes a block about to be freed; the barrier keeps the compiler from
// dropping the stores to memory it knows is dead.
void wipe(void *p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace

namespace host {
void heap_fail_nth(long n) { g_fail_nth = n; }
void heap_fail_all(bool on) { g_fail_all = on; }
size_t heap_live_bytes() { return g_live; }
uint64_t heap_alloc_count() { return g_allocs; }
void heap_set_free_observer(std::function<void(const uint8_t *, size_t)> observer) {
    g_free_observer = std::move(observer);
}
}  // namespace host

extern "C" {

void *TEE_Malloc(size_t size, uint32_t) {
    g_allocs++;
    if (size > (SIZE_MAX >> 2) || should_fail()) return nullptr;
    Header *h = static_cast<Header *>(std::calloc(1, sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    h->size = size;
    h->magic = kMagic;
    g_live += size;
    return h + 1;
}

void TEE_Free(void *buffer) {
    if (buffer == nullptr) return;
    Header *h = header_of(buffer);
    if (g_free_observer) g_free_observer(static_cast<const uint8_t *>(buffer), h->size);
    wipe(buffer, h->size);
    g_live -= h->size;
    h->magic = 0;
    std::free(h);
}

void *TEE_Realloc(void *buffer, size_t newSize) {
    if (buffer == nullptr) return TEE_Malloc(newSize, TEE_MALLOC_FILL_ZERO);
    Header *h = header_of(buffer);
    void *n = TEE_Malloc(newSize, TEE_MALLOC_FILL_ZERO);
    if (n == nullptr) return nullptr;
    std::memcpy(n, buffer, h->size < newSize ? h->size : newSize);
    TEE_Free(buffer);
    return n;
}

size_t tee_rt_heap_size(void *ptr) {
    if (ptr == nullptr) return 0;
    return header_of(ptr)->size;
}

}  // extern "C"
