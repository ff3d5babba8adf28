/* Fixed-width integers in byte layouts (frames, records, tokens, the DRBG's
 * time vector). Part of the base below every layer of the TA. Each reads or
 * writes the bytes at p, which must hold the value's width (2, 4 or 8
 * bytes); no alignment is needed. */
#ifndef KM_BYTES_H
#define KM_BYTES_H

#include <stdint.h>

/* The little-endian u16 at p. */
static inline uint16_t km_get_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Writes v at p as a little-endian u16. */
static inline void km_put_le16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

/* The little-endian u32 at p. */
static inline uint32_t km_get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Writes v at p as a little-endian u32. */
static inline void km_put_le32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = (uint8_t)(v >> (8 * k));
}

/* The little-endian u64 at p. */
static inline uint64_t km_get_le64(const uint8_t *p) {
    return (uint64_t)km_get_le32(p) | (uint64_t)km_get_le32(p + 4) << 32;
}

/* The big-endian u32 at p. */
static inline uint32_t km_get_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Writes v at p as a big-endian u32. */
static inline void km_put_be32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = (uint8_t)(v >> (24 - 8 * k));
}

/* The big-endian u64 at p. */
static inline uint64_t km_get_be64(const uint8_t *p) {
    return (uint64_t)km_get_be32(p) << 32 | (uint64_t)km_get_be32(p + 4);
}

#endif /* KM_BYTES_H */
