// The TEE OS runtime calls that clash with the C library, under the host
// layer's own names: console output, drivers and exit.
#include "platform/include/tee_runtime.h"

#include <cerrno>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/include/gatekeeper_driver.h"
#include "platform/host/host_control.h"
#include "platform/host/host_secrets.h"
#include "platform/host/host_settings.h"

namespace {
constexpr int kGatekeeperFd = 42;
// Made on first use: the TA prints before main (its load-time self-test).
std::function<void(const std::string &)> &sink() {
    static std::function<void(const std::string &)> f;
    return f;
}
bool g_discard = false;
}  // namespace

namespace host {
void console_set_sink(std::function<void(const std::string &)> f) { sink() = std::move(f); }
void console_clear_sink() { sink() = nullptr; }
void console_discard(bool on) { g_discard = on; }
}  // namespace host

extern "C" {

// A line that is already formatted ("%s\n", the form of every log line of the
// TA) is written as it is; any other format goes through the formatter.
int tee_rt_vprintf(const char *fmt, va_list ap) {
    const std::function<void(const std::string &)> &out = sink();
    if (std::strcmp(fmt, "%s\n") == 0) {
        va_list copy;
        va_copy(copy, ap);
        const char *text = va_arg(copy, const char *);
        va_end(copy);
        if (text == nullptr) text = "(null)";
        size_t n = std::strlen(text);
        if (g_discard) return static_cast<int>(n + 1);
        if (out) {
            std::string s;
            s.reserve(n + 1);
            s.append(text, n).push_back('\n');
            out(s);
        } else {
            std::fwrite(text, 1, n, stderr);
            std::fputc('\n', stderr);
        }
        return static_cast<int>(n + 1);
    }
    if (g_discard) return std::vsnprintf(nullptr, 0, fmt, ap);
    if (!out) return std::vfprintf(stderr, fmt, ap);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&s[0], s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    out(s);
    return n;
}

int tee_rt_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tee_rt_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

// The gatekeeper driver: one descriptor number, CMD_IOCTL_GET_HMAC_KEY only.
int tee_rt_open(const char *path, int) {
    if (path == nullptr || std::strcmp(path, GATEKEEPER_DRIVER_PATH) != 0 || host::call_fails("open")) {
        errno = ENOENT;
        return -1;
    }
    return kGatekeeperFd;
}

int tee_rt_ioctl(int fd, unsigned long request, void *arg) {
    if (fd != kGatekeeperFd || request != CMD_IOCTL_GET_HMAC_KEY || arg == nullptr || host::call_fails("ioctl")) {
        errno = EINVAL;
        return -1;
    }
    auto key = host::key_setting("gatekeeper_key", "km-host gatekeeper auth token key");
    if (!key) {
        errno = EIO;
        return -1;
    }
    hmac_key_ioctl_buf *buf = static_cast<hmac_key_ioctl_buf *>(arg);
    std::memcpy(buf->key, key->data(), sizeof buf->key);
    auto status = host::parse_number(host::setting_or("gatekeeper_status", "0"));
    buf->status = status ? static_cast<uint32_t>(*status) : 2u;
    return 0;
}

int tee_rt_close(int fd) {
    if (fd != kGatekeeperFd) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

const char *tee_rt_setlocale(int category, const char *locale) {
    if (host::call_fails("setlocale")) return nullptr;
    return std::setlocale(category, locale);
}

void tee_rt_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

}  // extern "C"
