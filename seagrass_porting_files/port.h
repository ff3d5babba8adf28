/*
 * Port of the crypto module and the crypto library onto the TEE Internal Core
 * API: heap, random bytes straight from the TEE, time, the default DRBG's time
 * vector and abort. Nothing here reports a failure of its own.
 *
 * The crypto library's allocation hooks (OPENSSL_memory_alloc, _free,
 * _get_size) are defined on top of port_malloc/port_free, so the library, the
 * module and the TA share one zero-filling TEE heap.
 */
#ifndef SEAGRASS_PORT_H
#define SEAGRASS_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application name "vornkeep" with its terminating zero; the module's log
 * lines print it. */
extern const char TZ_APP_NAME[9];

/* The 16-byte time vector of the default DRBG and its call counter: filled by
 * the first port_time_vector call (the DRBG's personalisation), advanced by 1
 * on every later one (each additional input). Process-wide, never reset. */
extern uint8_t drbg_time_vector[16];
extern uint32_t drbg_time_counter;

/* TEE_Malloc with hint 0: a zero-filled block of size bytes, or NULL. The
 * block is released with port_free (or OPENSSL_free, TEE_Free). */
void *port_malloc(size_t size);

/* TEE_Realloc: a block of size bytes holding the old contents (the added part
 * zero-filled), or NULL with ptr left as it was. ptr may be NULL. */
void *port_realloc(void *ptr, size_t size);

/* TEE_Free: releases (and wipes) a block of the TEE heap; NULL is a no-op. */
void port_free(void *ptr);

/* TEE_GenerateRandom: fills len bytes at buf from the TEE's generator. buf
 * must hold len bytes. The default DRBG's entropy source and the fallback of
 * the random-bytes service. */
void port_tee_random(void *buf, size_t len);

/* The random-bytes service behind RAND_bytes and its siblings: fills len
 * bytes at buf from the module's default DRBG, or, when that fails, the whole
 * buffer from the TEE generator. Never fails; len <= 0 writes nothing to the
 * TEE generator's side. buf must hold len bytes. */
void port_random_bytes(unsigned char *buf, int len);

/* The seconds of the TEE system time as a 64-bit value whose high word is 0;
 * stored through out too when out is not NULL. The platform's `time` (the
 * name belongs to the C library on a host): the crypto library's calls of
 * time are renamed to this one when its archive is built (cmake/boringssl). */
uint64_t port_time(uint64_t *out);

/*
 * Fills or advances a 16-byte time vector.
 * - First call with a block (once per process): the block becomes, in
 *   little-endian words, the TEE time's seconds, its milliseconds * 1000, the
 *   counter's current value and the process identifier (0 under the TEE);
 *   then *counter is incremented. counter must not be NULL on this call.
 * - Every later call adds 1 to the block read as one 128-bit big-endian
 *   number (all 0xFF wraps to all zero); the time is not read again and the
 *   counter is not touched.
 * A NULL block does nothing (and does not count as the first call).
 */
void port_time_vector(uint8_t *block, uint32_t *counter);

/* Ends the TA instance through _TEE_Panic (code 0, the porting layer's abort
 * file, line 9). The platform's `abort` (a C-library name on a host): the
 * crypto library's calls of abort are renamed to this one (cmake/boringssl). */
void port_abort(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* SEAGRASS_PORT_H */
