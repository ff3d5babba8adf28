/*
 * Port of the crypto module and the crypto library onto the TEE Internal Core
 * API: heap, random bytes, time and abort.
 */
#ifndef SEAGRASS_PORT_H
#define SEAGRASS_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The application name printed by the crypto module. */
extern const char TZ_APP_NAME[9];

void *port_malloc(size_t size);
void *port_realloc(void *ptr, size_t size);
void port_free(void *ptr);
void port_tee_random(void *buf, size_t len);

/* Seconds of the TEE system time as a 64-bit value whose high word is 0. */
uint64_t port_time(uint64_t *out);

/* Fills (first call) or advances (later calls) a 16-byte time vector. */
void port_time_vector(uint8_t *block, uint32_t *counter);

/* Ends the TA through the TEE's panic; never returns. */
void port_abort(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* SEAGRASS_PORT_H */
