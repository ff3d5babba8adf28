/* Configure command, boot state and root of trust. */
#ifndef SWD_CONFIGURE_H
#define SWD_CONFIGURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 once a configure command has succeeded, else 0. */
int swd_is_configured(void);

#ifdef __cplusplus
}
#endif

#endif /* SWD_CONFIGURE_H */
