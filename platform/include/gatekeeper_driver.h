/*
 * The gatekeeper driver of the secure world: hands out the key that
 * authenticates hardware auth tokens. Reached with tee_rt_open, tee_rt_ioctl
 * and tee_rt_close (tee_runtime.h).
 */
#ifndef GATEKEEPER_DRIVER_H
#define GATEKEEPER_DRIVER_H

#include <stdint.h>

#define GATEKEEPER_DRIVER_PATH "dev://gatekeeper_driver"
#define CMD_IOCTL_GET_HMAC_KEY 1u

/* Answer record of CMD_IOCTL_GET_HMAC_KEY: the key, then a status (0 and 1
 * mean success). */
typedef struct {
    uint8_t key[32];
    uint32_t status;
} hmac_key_ioctl_buf;

#endif /* GATEKEEPER_DRIVER_H */
