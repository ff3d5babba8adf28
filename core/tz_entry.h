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

/* Longest DER message a frame carries. */
#define SHARED_MEM_MAX_LEN 102400u

/* Shared-memory frame, the same layout in the input and the output buffer:
 * the DER message's length L as a little-endian u32, a u32 that must be 0
 * (the high word of a 64-bit length), then the L bytes of DER (KM_INDATA in,
 * KM_OUTDATA out), L at most SHARED_MEM_MAX_LEN. A view onto a buffer that
 * holds as much of it as the buffer's size (no alignment needed). */
typedef struct {
    uint8_t len[4];
    uint8_t len_high[4];
    uint8_t data[SHARED_MEM_MAX_LEN];
} shared_mem_buf;
static_assert(sizeof(shared_mem_buf) == 102408, "shared_mem_buf layout");

/* `frame` points to a shared_mem_buf. shared_mem_get_buf_ptr points *data at
 * its DER and, when len is not null, reads L into *len: 0, or -1 for a null
 * frame, a high word other than 0 or an L over SHARED_MEM_MAX_LEN.
 * shared_mem_set_len writes the header for len bytes and shared_mem_set_data
 * the header and the bytes: 0, or -1 for a null frame or a len over the
 * maximum (nothing written). shared_mem_get_size: sizeof(shared_mem_buf). */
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
