/* Command handlers and the command table. */
#ifndef SWD_HANDLERS_H
#define SWD_HANDLERS_H

#include "core/km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command handler fills answer fields and returns 0 or a negative
 * Keymaster error code; it never encodes, sends or frees the messages. */
typedef int (*swd_cb_t)(KM_INDATA *in, KM_OUTDATA *out);

void swd_register_cb(swd_cb_t cb, uint32_t id, const char *name);

int swd_add_rng_entropy(KM_INDATA *in, KM_OUTDATA *out);
int swd_generate_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_get_key_characteristics(KM_INDATA *in, KM_OUTDATA *out);
int swd_import_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_export_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_begin(KM_INDATA *in, KM_OUTDATA *out);
int swd_update(KM_INDATA *in, KM_OUTDATA *out);
int swd_finish(KM_INDATA *in, KM_OUTDATA *out);
int swd_abort(KM_INDATA *in, KM_OUTDATA *out);
int swd_encrypt_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_attest_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_configure(KM_INDATA *in, KM_OUTDATA *out);
int swd_upgrade_key(KM_INDATA *in, KM_OUTDATA *out);
int swd_generate_uak(KM_INDATA *in, KM_OUTDATA *out);
int swd_install_gak(KM_INDATA *in, KM_OUTDATA *out);
int swd_generate_csr(KM_INDATA *in, KM_OUTDATA *out);

#ifdef __cplusplus
}
#endif

#endif /* SWD_HANDLERS_H */
