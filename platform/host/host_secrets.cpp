#include "platform/host/host_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include "platform/host/host_control.h"
#include "platform/host/host_settings.h"

namespace host {
namespace {

std::optional<std::vector<uint8_t>> g_cached;

std::optional<std::vector<uint8_t>> decode_key(const std::string &raw) {
    if (raw.size() == 32) return std::vector<uint8_t>(raw.begin(), raw.end());
    auto hex = parse_hex(raw);
    if (hex && hex->size() == 32) return std::vector<uint8_t>(hex->begin(), hex->end());
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_key_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return decode_key(raw);
}

std::string default_key_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && *state != '\0') {
        base = state;
    } else {
        const char *home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.local/state";
    }
    return base + "/km-host/root_key";
}

bool make_dirs(const std::string &dir) {
    size_t pos = 0;
    while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Creates the state file with fresh random bytes (mode 0600), or reads the
// one a concurrent first run created.
std::optional<std::vector<uint8_t>> create_default_key(const std::string &path) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!make_dirs(dir)) return std::nullopt;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno == EEXIST ? read_key_file(path) : std::nullopt;
    std::vector<uint8_t> key(32);
    kernel_random(key.data(), key.size());
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::optional<std::vector<uint8_t>> root_key() {
    if (auto v = setting("root_key")) return decode_key(*v);
    if (auto p = setting("root_key_file")) return read_key_file(*p);
    if (!g_cached) {
        std::string path = default_key_path();
        g_cached = read_key_file(path);
        if (!g_cached) g_cached = create_default_key(path);
    }
    return g_cached;
}

void forget_root_key() { g_cached.reset(); }

std::optional<std::vector<uint8_t>> derive_from_root(const std::vector<uint8_t> &salt, const std::string &info,
                                                     size_t len) {
    auto ikm = root_key();
    if (!ikm) return std::nullopt;
    std::vector<uint8_t> out(len);
    if (!HKDF(out.data(), out.size(), EVP_sha256(), ikm->data(), ikm->size(), salt.data(), salt.size(),
              reinterpret_cast<const uint8_t *>(info.data()), info.size()))
        return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> key_setting(const std::string &name, const std::string &info) {
    if (auto v = setting(name)) return decode_key(*v);
    return derive_from_root({}, info, 32);
}

}  // namespace host
