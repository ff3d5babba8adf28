/*
 * The TEE OS runtime calls whose names clash with the host's C library.
 *
 * On the device the TA links the runtime's printf, open, ioctl, close, setlocale
 * and exit.
 * On a host those names belong to the C library of the whole process, so the
 * TA reaches the runtime through these names instead; the behaviour is the
 * runtime's.
 */
#ifndef TEE_RUNTIME_H
#define TEE_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Console output of the TA (the TEE console). */
int tee_rt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tee_rt_vprintf(const char *fmt, va_list ap);

/* Secure-world drivers, addressed by names such as "dev://gatekeeper_driver". */
int tee_rt_open(const char *path, int flags);
int tee_rt_ioctl(int fd, unsigned long request, void *arg);
int tee_rt_close(int fd);

/* Usable size of a block of the TEE heap (the crypto library's reallocation
 * needs it); 0 for a null pointer. */
size_t tee_rt_heap_size(void *ptr);

/* Sets the runtime's locale for a category (0 is the character class);
 * answers the locale's name, or NULL when it cannot be set. */
const char *tee_rt_setlocale(int category, const char *locale);

/* Ends the TA instance with a status. */
void tee_rt_exit(int status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* TEE_RUNTIME_H */
