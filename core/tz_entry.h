/* Request entry: frames, answers and the road of one request. */
#ifndef TZ_ENTRY_H
#define TZ_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "core/km_types.h"
#include "platform/include/tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const TEE_UUID km_ta_uuid;

int shared_mem_get_buf_ptr(void *frame, uint8_t **data, uint32_t *len);
int shared_mem_set_len(void *frame, uint32_t len);
int shared_mem_set_data(void *frame, const uint8_t *data, uint32_t len);
uint32_t shared_mem_get_size(void);

/* Writes the answer with `result` as its err into the output frame of
 * `frame_size` bytes; 0 or -1000 (the frame is then untouched). */
int swd_set_outdata(KM_OUTDATA *out, void *frame, size_t frame_size, int result);

/* Runs one command from the input frame to the output frame. */
void tz_process_command(const void *in_frame, size_t in_size, void *out_frame, size_t out_size);

TEE_Result check_client_login(void);

#ifdef __cplusplus
}
#endif

#endif /* TZ_ENTRY_H */
