/*
 * Secure-coding primitives: wipe, bounded copy, constant-time compare and
 * bounded string helpers. Lengths are signed (long); address ranges are
 * checked at pointer width.
 */
#ifndef ZUL_H
#define ZUL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zero len bytes at p (not null, len writable bytes): zul_wipe_short from
 * the last byte down to the first, nothing for len <= 0; zul_wipe_long with
 * aligned 8-byte stores in 64-byte blocks, ending the TA (abort) for len
 * below 16. Both return 0 and are not removed by the optimiser. Callers use
 * zul_wipe, which picks one. */
int zul_wipe_short(void *p, long len);
int zul_wipe_long(void *p, long len);
/* Zeroes len bytes at p; nothing for len <= 0, a null p or a range that would
 * pass the top of the address space. Returns 0. Every wipe of key material,
 * derived keys, MACs, passwords and plaintext goes through it. */
int zul_wipe(void *p, long len);

/* The three copies zul_copy chooses from, for ranges that do not overlap,
 * that overlap with dst below src, and that overlap with dst above src:
 * each leaves in dst the n bytes src held before the copy. They check
 * nothing (dst and src must each span n bytes; n <= 0 copies nothing) and
 * return 0. */
int zul_copy_disjoint(void *dst, const void *src, long n);
int zul_copy_forward(void *dst, const void *src, long n);
int zul_copy_backward(void *dst, const void *src, long n);
/* Copies n bytes from src into dst, a buffer of dst_size bytes; the ranges
 * may overlap. Returns 0 when copied (also for n 0 and for dst equal to
 * src, which copy nothing), non-zero with nothing copied when n is negative
 * or above dst_size, when src is null with n above 0, or when either range
 * would pass the top of the address space. A null dst ends the TA (abort).
 * Callers log a refusal. */
int zul_copy(void *dst, long dst_size, const void *src, long n);

/* Constant-time compare of n >= 1 bytes at a and b (neither null: abort):
 * every byte is read whatever the data. Returns 1 when the first differing
 * byte (unsigned) is greater in a, -1 when it is smaller, 0 when all are
 * equal. The first byte is always read: callers skip empty values. */
int zul_memcmp(const void *a, const void *b, long n);

/* Fill and bounded string helpers of the same family; nothing in the TA
 * calls them. Strings are looked at over at most 65535 bytes.
 *   zul_fill         stores the byte `value` into n bytes at p, from the
 *                    last down (n <= 0: nothing); 0.
 *   zul_fill_long    as zul_wipe_long with the byte `value`; n below 16
 *                    ends the TA; 0.
 *   zul_strnlen      *out_len := the index of the NUL within the first
 *                    `size` bytes of s and 1; 0 (and *out_len 0) when there
 *                    is none or size <= 0.
 *   zul_strcpy       copies src with its NUL into dst (size bytes) and
 *                    answers 1 when the NUL fits; else dst becomes "" and 0
 *                    (size <= 0: nothing written, 0).
 *   zul_strncpy      as zul_strcpy when count >= size; otherwise copies at
 *                    most count characters (fewer at a NUL), terminates dst
 *                    and answers 1 (size <= 0: 0).
 *   zul_strcat       appends src behind dst's string with zul_strcpy and
 *                    answers its result (dst keeps its string when src does
 *                    not fit); a dst without a NUL in size bytes becomes ""
 *                    and answers 0.
 *   zul_strncat      as zul_strcat with zul_strncpy and count.
 *   zul_strncpy_exact  copies exactly count characters and a NUL and answers
 *                    1, provided 0 <= count < size, count <= 65534 and the
 *                    first count characters of src hold no NUL; else dst
 *                    becomes "" (size > 0) and 0. */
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
