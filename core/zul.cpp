// Secure-coding primitives. Lengths are signed; address ranges are checked
// at pointer width.
#include "core/zul.h"

#include <string.h>

#include "seagrass_porting_files/port.h"

namespace {

// Keeps the optimiser from dropping stores to memory that is freed next.
inline void compiler_barrier(void *p) { __asm__ __volatile__("" : : "r"(p) : "memory"); }

bool range_wraps(const void *p, long len) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return static_cast<uintptr_t>(len) > UINTPTR_MAX - a;
}

constexpr long kStrMax = 65535;

}  // namespace

extern "C" {

int zul_wipe_short(void *p, long len) {
    volatile uint8_t *q = static_cast<volatile uint8_t *>(p);
    for (long k = len - 1; k >= 0; k--) q[k] = 0;
    compiler_barrier(p);
    return 0;
}

int zul_fill_long(void *p, int value, long n) {
    if (n < 16) port_abort();
    volatile uint8_t *q = static_cast<volatile uint8_t *>(p);
    uint8_t v8 = static_cast<uint8_t>(value);
    uint64_t v64 = 0x0101010101010101ull * v8;
    // Unaligned head, byte by byte up to the first 8-byte boundary.
    while ((reinterpret_cast<uintptr_t>(q) & 7u) != 0 && n > 0) {
        *q++ = v8;
        n--;
    }
    volatile uint64_t *w = reinterpret_cast<volatile uint64_t *>(const_cast<uint8_t *>(q));
    // 64-byte blocks of eight 8-byte stores.
    while (n >= 64) {
        w[0] = v64;
        w[1] = v64;
        w[2] = v64;
        w[3] = v64;
        w[4] = v64;
        w[5] = v64;
        w[6] = v64;
        w[7] = v64;
        w += 8;
        n -= 64;
    }
    // Whole words.
    while (n >= 8) {
        *w++ = v64;
        n -= 8;
    }
    // Tail bytes.
    q = reinterpret_cast<volatile uint8_t *>(w);
    while (n > 0) {
        *q++ = v8;
        n--;
    }
    compiler_barrier(p);
    return 0;
}

int zul_wipe_long(void *p, long len) {
    if (len < 16) port_abort();
    return zul_fill_long(p, 0, len);
}

int zul_wipe(void *p, long len) {
    if (len <= 0 || p == nullptr || range_wraps(p, len)) return 0;
    if (len < 16) return zul_wipe_short(p, len);
    return zul_wipe_long(p, len);
}

// The three copies give what a byte loop gives (from the last byte down for
// disjoint ranges and when dst lies above src, from the first byte up when
// it lies below): every destination byte ends up holding the source byte as
// it was before the copy, which is also what the library's copies do.
int zul_copy_disjoint(void *dst, const void *src, long n) {
    if (n > 0) memcpy(dst, src, static_cast<size_t>(n));
    return 0;
}

int zul_copy_forward(void *dst, const void *src, long n) {
    if (n > 0) memmove(dst, src, static_cast<size_t>(n));
    return 0;
}

int zul_copy_backward(void *dst, const void *src, long n) {
    if (n > 0) memmove(dst, src, static_cast<size_t>(n));
    return 0;
}

int zul_copy(void *dst, long dst_size, const void *src, long n) {
    if (n < 0 || n > dst_size) return -1;
    if (dst == nullptr) port_abort();
    if (range_wraps(dst, dst_size)) return -1;
    if (n == 0) return 0;
    if (src == nullptr || range_wraps(src, n)) return -1;
    if (dst == src) return 0;
    uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    uintptr_t un = static_cast<uintptr_t>(n);
    if (d + un <= s || s + un <= d) return zul_copy_disjoint(dst, src, n);
    if (d < s) return zul_copy_forward(dst, src, n);
    return zul_copy_backward(dst, src, n);
}

int zul_memcmp(const void *a, const void *b, long n) {
    if (a == nullptr || b == nullptr) port_abort();
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    int state = 1;
    long k = 0;
    do {
        int xa = x[k], yb = y[k];
        // -1, 0 or 1 without a branch on the data.
        int cmp = (yb < xa) - (xa < yb);
        state += cmp * (state % 2);
        k++;
    } while (k < n);
    return state - 1;
}

int zul_fill(void *p, int value, long n) {
    volatile uint8_t *q = static_cast<volatile uint8_t *>(p);
    for (long k = n - 1; k >= 0; k--) q[k] = static_cast<uint8_t>(value);
    return 0;
}

int zul_strnlen(const char *s, long size, long *out_len) {
    *out_len = 0;
    if (size <= 0) return 0;
    long lim = size < kStrMax ? size : kStrMax;
    for (long k = 0; k < lim; k++) {
        if (s[k] == '\0') {
            *out_len = k;
            return 1;
        }
    }
    return 0;
}

int zul_strcpy(char *dst, long size, const char *src) {
    if (size <= 0) return 0;
    long lim = size < kStrMax ? size : kStrMax;
    for (long k = 0; k < lim; k++) {
        dst[k] = src[k];
        if (src[k] == '\0') return 1;
    }
    dst[0] = '\0';
    return 0;
}

int zul_strncpy(char *dst, long size, const char *src, long count) {
    if (size <= 0) return 0;
    if (size > kStrMax) size = kStrMax;
    if (count >= size) return zul_strcpy(dst, size, src);
    long k = 0;
    for (; k < count && src[k] != '\0'; k++) dst[k] = src[k];
    dst[k] = '\0';
    return 1;
}

int zul_strcat(char *dst, long size, const char *src) {
    long len;
    if (!zul_strnlen(dst, size, &len)) {
        if (size > 0) dst[0] = '\0';
        return 0;
    }
    return zul_strcpy(dst + len, size - len, src);
}

int zul_strncat(char *dst, long size, const char *src, long count) {
    long len;
    if (!zul_strnlen(dst, size, &len)) {
        if (size > 0) dst[0] = '\0';
        return 0;
    }
    return zul_strncpy(dst + len, size - len, src, count);
}

int zul_strncpy_exact(char *dst, long size, const char *src, long count) {
    bool ok = count >= 0 && count < size && count <= kStrMax - 1;
    for (long k = 0; ok && k < count; k++) ok = src[k] != '\0';
    if (!ok) {
        if (size > 0) dst[0] = '\0';
        return 0;
    }
    return zul_strncpy(dst, size, src, count);
}

}  // extern "C"
