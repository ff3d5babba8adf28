/* Verification of a request's fields against its command's rule. */
#ifndef SWD_VERIFY_H
#define SWD_VERIFY_H

#include "core/km_types.h"

/* Checks the request `in` (not null) against its command's row of the
 * verification table: which of int0, long0, bin0, bin1, key and par must be
 * present, may be present or must be absent, and the bounds of each
 * field's length and of each parameter value's. The rules are applied in
 * that field order and the first failure answers. 0 when the request
 * satisfies its row; -38 for a cmd that cannot be read, is 25 or more or
 * has no row; -32 for a required field that is absent or a forbidden one
 * that is present; -21 for a length out of bounds; -1000 for a parameter
 * without a value. Failures are logged; the request is not changed. */
int swd_verify_input(const KM_INDATA *in);
/* One rule of a row: `rule` points to the row's rule for the field (a
 * record private to core/swd_verify.cpp), `field` to the field (null when
 * absent): an ASN1_STRING when is_string is non-zero, else the parameter
 * set, whose every value is checked. `name` is the field's name in the log
 * lines. 0, -32, -21 or -1000 as for swd_verify_input. */
int swd_verify_item(const void *field, int is_string, const void *rule, const char *name);
/* 0 when the length of `s` (not null; an INTEGER counts its magnitude
 * bytes, 1 for 0) lies within [min, max]; else -21, logged under `name`. */
int swd_vfy_str_len(const ASN1_STRING *s, int min, int max, const char *name);

#endif /* SWD_VERIFY_H */
