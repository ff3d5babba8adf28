/*
 * Request entry: frames, answers and the road of one request.
 *
 * The GlobalPlatform entry points (platform/include/tee_ta_api.h) live in
 * core/tz_entry.cpp: session open logs the TA's version and admits only the
 * client check_client_login accepts; command invocation takes exactly
 * (MEMREF_INPUT, MEMREF_OUTPUT, NONE, NONE), ignores the command id, runs
 * tz_process_command on the two buffers and returns TEE_SUCCESS, so a
 * command's result travels in the answer's `err`.
 */
#ifndef TZ_ENTRY_H
#define TZ_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "core/km_types.h"
#include "platform/include/tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The TA's UUID: ten zero bytes, then "TRVOLA" (KM_TA_UUID_INIT). */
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

/* Writes the answer `out` (not null) with `result` as its err into the
 * output frame at `frame` of `frame_size` bytes. The answer's internal and
 * hidden parameters are deleted first; the frame is written only when the
 * whole encoding (at most SHARED_MEM_MAX_LEN bytes) fits it. 0, or -1000
 * (logged) with the frame untouched: the answer does not encode or fit, or
 * its err cannot take the result (unless the result is -49, which it
 * already holds). */
int swd_set_outdata(KM_OUTDATA *out, void *frame, size_t frame_size, int result);

/* Runs one command: the request is read from the input frame at in_frame
 * (a memref of in_size bytes) and the answer written to the output frame at
 * out_frame (out_size bytes); either may be null. A frame that cannot be
 * read, does not fit its memref or does not decode leaves the output
 * untouched. A request that decodes finds an answer in an output memref
 * that can hold one: the command's, or the provisional one (err -49, pid 0)
 * when the final one cannot be written. The request is decoded from a private copy (the normal world may
 * change shared memory meanwhile), which is wiped. After every request the
 * log lines, the key objects no longer used and the library's error queue
 * are cleared. */
void tz_process_command(const void *in_frame, size_t in_size, void *out_frame, size_t out_size);

/* The client check of session open: TEE_SUCCESS for a client that logged
 * in as an application with the build's allowed client UUID
 * (generated/km_client_uuid.h); TEE_ERROR_GENERIC for an application with
 * another UUID, for every other login method (logged) and when the client's
 * identity cannot be read (logged). */
TEE_Result check_client_login(void);

#ifdef __cplusplus
}
#endif

#endif /* TZ_ENTRY_H */
