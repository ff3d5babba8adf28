/* Verification of a request's fields against its command's rule. */
#ifndef SWD_VERIFY_H
#define SWD_VERIFY_H

#include "core/km_types.h"

/* 0 when the request satisfies its command's row, else -38, -32, -21 or -1000. */
int swd_verify_input(const KM_INDATA *in);
int swd_verify_item(const void *field, int is_string, const void *rule, const char *name);
int swd_vfy_str_len(const ASN1_STRING *s, int min, int max, const char *name);

#endif /* SWD_VERIFY_H */
