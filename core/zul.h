/*
 * Secure-coding primitives: wipe, bounded copy, constant-time compare and
 * bounded string helpers.
 */
#ifndef ZUL_H
#define ZUL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int zul_wipe_short(void *p, long len);
int zul_wipe_long(void *p, long len);
/* Zeroes len bytes at p; nothing for len <= 0, a null p or a range that would
 * pass the top of the address space. */
int zul_wipe(void *p, long len);

int zul_copy_disjoint(void *dst, const void *src, long n);
int zul_copy_forward(void *dst, const void *src, long n);
int zul_copy_backward(void *dst, const void *src, long n);
/* Copies n bytes into a buffer of dst_size bytes; non-zero when refused. */
int zul_copy(void *dst, long dst_size, const void *src, long n);

/* Constant-time compare of n >= 1 bytes: 1, -1 or 0 by the first difference. */
int zul_memcmp(const void *a, const void *b, long n);

int zul_fill(void *p, int value, long n);
int zul_fill_long(void *p, int value, long n);
int zul_strnlen(const char *s, long size, long *out_len);
int zul_strcpy(char *dst, long size, const char *src);
int zul_strncpy(char *dst, long size, const char *src, long count);
int zul_strcat(char *dst, long size, const char *src);
int zul_strncat(char *dst, long size, const char *src, long count);
int zul_strncpy_exact(char *dst, long size, const char *src, long count);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_H */
