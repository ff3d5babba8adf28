// The TEE heap: zero-filled blocks with a size header. Freeing wipes the
// block. The crypto library's allocator uses the same heap, so a block may be
// released by either side.
//
// A wiped block is all zero, which is what the next allocation must hand
// out: freed blocks of up to 128 KiB are kept (by size class, up to a bound)
// and given out again without a second zero-fill. Builds with a sanitizer
// keep no blocks, so that every block is the sanitizer's own.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/host/host_control.h"
#include "platform/include/tee_internal_api.h"
#include "platform/include/tee_runtime.h"

namespace {

constexpr uint32_t kMagic = 0x4b4d4850u;  // marks live blocks

struct alignas(16) Header {
    size_t size;  // as asked for
    uint32_t magic;
    uint32_t cls;  // size class of the block, 0 for an unkept size
};
static_assert(sizeof(Header) == 16, "heap header keeps 16-byte alignment");

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

// Classes 1 to 32: multiples of 16 bytes up to 512; 33 to 40: powers of two
// from 1 KiB to 128 KiB.
constexpr size_t kSmallMax = 512, kLargeMax = 128 << 10;
constexpr uint32_t kClasses = 41;
constexpr size_t kSlotsPerClass = 512;
// Bytes of kept blocks, all classes together.
constexpr size_t kKeptMax = 2 << 20;

void *g_kept[kClasses][kSlotsPerClass];
size_t g_kept_count[kClasses];
size_t g_kept_bytes = 0;

uint32_t class_of(size_t size) {
    if (!kKeepBlocks || size > kLargeMax) return 0;
    if (size <= kSmallMax) return size == 0 ? 1 : static_cast<uint32_t>((size + 15) / 16);
    uint32_t c = 33;
    for (size_t cap = 1024; cap < size; cap <<= 1) c++;
    return c;
}

size_t class_capacity(uint32_t cls) { return cls <= 32 ? cls * 16 : size_t{1024} << (cls - 33); }

long g_fail_nth = -1;
bool g_fail_all = false;
size_t g_live = 0;
uint64_t g_allocs = 0;
// A pointer, so that it needs no constructor: the TA allocates before main
// (its load-time self-test). Set by tests only; never freed.
std::function<void(const uint8_t *, size_t)> *g_free_observer = nullptr;

// The C library's allocator, as a TEE heap behaves: a block of a request
// (frames and payloads reach 100 KiB) comes from the heap, not from a mapping
// of its own, and freed memory at the top of the heap stays with the process.
// Otherwise every large request maps, faults in and gives back its buffers
// again.
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 8 << 20;
bool g_tuned = false;
// Something other than the plain path is due: the allocator is not tuned
// yet, or a failure is to be injected.
bool g_slow = true;

void update_slow() { g_slow = !g_tuned || g_fail_all || g_fail_nth >= 0; }

void tune_allocator() {
    g_tuned = true;
    update_slow();
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

bool should_fail() {
    if (g_fail_all) return true;
    if (g_fail_nth < 0) return false;
    if (g_fail_nth-- == 0) {
        g_fail_nth = -1;
        update_slow();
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

// Zeroes the capacity of a small block (class 1 to 32) with stores of known
// size, which need no call.
void zero_small(void *p, uint32_t cls) {
    uint8_t *q = static_cast<uint8_t *>(p);
    while (cls >= 4) {
        std::memset(q, 0, 64);
        q += 64;
        cls -= 4;
    }
    switch (cls) {
    case 3: std::memset(q, 0, 48); break;
    case 2: std::memset(q, 0, 32); break;
    case 1: std::memset(q, 0, 16); break;
    default: break;
    }
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace

namespace host {
void heap_fail_nth(long n) {
    g_fail_nth = n;
    update_slow();
}
void heap_fail_all(bool on) {
    g_fail_all = on;
    update_slow();
}
size_t heap_live_bytes() { return g_live; }
uint64_t heap_alloc_count() { return g_allocs; }
void heap_set_free_observer(std::function<void(const uint8_t *, size_t)> observer) {
    if (g_free_observer == nullptr) g_free_observer = new std::function<void(const uint8_t *, size_t)>;
    *g_free_observer = std::move(observer);
}
}  // namespace host

namespace {

// The common cases, a kept small block handed out or taken back, are leaf
// paths; everything else goes through these.
__attribute__((noinline)) void *malloc_slow(size_t size) {
    if (size > (SIZE_MAX >> 2)) return nullptr;
    if (g_slow) {
        if (!g_tuned) tune_allocator();
        if (should_fail()) return nullptr;
    }
    uint32_t cls = class_of(size);
    Header *h = nullptr;
    if (cls != 0 && g_kept_count[cls] > 0) {
        // Wiped when it was freed: all zero.
        h = static_cast<Header *>(g_kept[cls][--g_kept_count[cls]]);
        g_kept_bytes -= class_capacity(cls);
    } else {
        h = static_cast<Header *>(std::calloc(1, sizeof(Header) + (cls != 0 ? class_capacity(cls) : size)));
        if (h == nullptr) return nullptr;
    }
    h->size = size;
    h->magic = kMagic;
    h->cls = cls;
    g_live += size;
    return h + 1;
}

__attribute__((noinline)) void free_slow(void *buffer, Header *h) {
    if (g_free_observer != nullptr && *g_free_observer)
        (*g_free_observer)(static_cast<const uint8_t *>(buffer), h->size);
    wipe(buffer, h->size);
    g_live -= h->size;
    h->magic = 0;
    uint32_t cls = h->cls;
    if (cls != 0 && g_kept_count[cls] < kSlotsPerClass && g_kept_bytes + class_capacity(cls) <= kKeptMax) {
        g_kept[cls][g_kept_count[cls]++] = h;
        g_kept_bytes += class_capacity(cls);
        return;
    }
    std::free(h);
}

}  // namespace

extern "C" {

void *TEE_Malloc(size_t size, uint32_t) {
    g_allocs++;
    if (kKeepBlocks && !g_slow && size <= kSmallMax) {
        uint32_t cls = size == 0 ? 1 : static_cast<uint32_t>((size + 15) / 16);
        size_t n = g_kept_count[cls];
        if (n > 0) {
            // Wiped when it was freed: all zero.
            Header *h = static_cast<Header *>(g_kept[cls][n - 1]);
            g_kept_count[cls] = n - 1;
            g_kept_bytes -= cls * 16;
            h->size = size;
            h->magic = kMagic;
            h->cls = cls;
            g_live += size;
            return h + 1;
        }
    }
    return malloc_slow(size);
}

void TEE_Free(void *buffer) {
    if (buffer == nullptr) return;
    Header *h = header_of(buffer);
    uint32_t cls = h->cls;
    size_t n = cls != 0 && cls <= 32 ? g_kept_count[cls] : kSlotsPerClass;
    if ((g_free_observer == nullptr || !*g_free_observer) && n < kSlotsPerClass &&
        g_kept_bytes + cls * 16 <= kKeptMax) {
        // A small block: zeroed over its capacity in 16-byte words (what lies
        // past its size is zero already), then kept.
        zero_small(buffer, cls);
        g_live -= h->size;
        h->magic = 0;
        g_kept[cls][n] = h;
        g_kept_count[cls] = n + 1;
        g_kept_bytes += cls * 16;
        return;
    }
    free_slow(buffer, h);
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
