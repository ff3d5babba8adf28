// The TEE OS runtime calls that clash with the C library, under the host
// layer's own names: console output, drivers and exit.
#include "tee_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_control.h"

namespace {
std::function<void(const std::string &)> g_sink;
}

namespace host {
void console_set_sink(std::function<void(const std::string &)> sink) { g_sink = std::move(sink); }
void console_clear_sink() { g_sink = nullptr; }
}  // namespace host

extern "C" {

int tee_rt_vprintf(const char *fmt, va_list ap) {
    if (!g_sink) return std::vfprintf(stderr, fmt, ap);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&s[0], s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    g_sink(s);
    return n;
}

int tee_rt_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tee_rt_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int tee_rt_open(const char *, int) { return -1; }

int tee_rt_ioctl(int, unsigned long, void *) { return -1; }

int tee_rt_close(int) { return -1; }

void tee_rt_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // extern "C"
