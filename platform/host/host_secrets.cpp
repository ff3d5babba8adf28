#include "platform/host/host_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_control.h"
#include "platform/host/host_kdf.h"
#include "platform/host/host_settings.h"

namespace host {
namespace {

constexpr size_t kKeyLen = 32;
// The longest key file read: 64 hex digits with room for white space.
constexpr size_t kKeyFileMax = 256;

std::optional<SecretBytes> &cached_root_key() {
    static std::optional<SecretBytes> key;
    return key;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 raw bytes, or 64 hex digits (white space ignored).
std::optional<SecretBytes> decode_key(const char *text, size_t len) {
    SecretBytes key;
    key.reserve(kKeyLen);
    // The length decides first: 32 characters are taken as raw bytes even when they all happen to
    // be hex digits.
    if (len == kKeyLen) {
        key.assign(text, text + len);
        return key;
    }
    int hi = -1;
    for (size_t k = 0; k < len; k++) {
        if (std::isspace(static_cast<unsigned char>(text[k]))) continue;
        int v = hex_value(text[k]);
        // Once 32 bytes are complete, a further digit is refused here rather than growing the key.
        if (v < 0 || (hi < 0 && key.size() == kKeyLen)) return std::nullopt;
        if (hi < 0) {
            hi = v;
        } else {
            // '3' then 'f' gives hi = 3 and v = 15, so the byte 0x3f.
            key.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit left without its partner is refused, and so is a key that came out short.
    if (hi >= 0 || key.size() != kKeyLen) return std::nullopt;
    return key;
}

// A setting holding a key: its value, decoded; the setting's copy is wiped.
std::optional<SecretBytes> decode_setting(std::string *value) {
    auto key = decode_key(value->data(), value->size());
    OPENSSL_cleanse(value->data(), value->size());
    return key;
}

// Reads errno, so it has to run before a clean-up call that may change it.
std::string errno_text(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Reads a key file as a private key should be kept: a regular file that
// only its owner can read or write, holding 32 raw bytes or 64 hex digits.
std::optional<SecretBytes> read_key_file(const std::string &path, std::string *why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno_text("cannot open the root key file", path);
        return std::nullopt;
    }
    struct stat st;
    char buf[kKeyFileMax + 1];
    size_t len = 0;
    std::optional<SecretBytes> key;
    if (::fstat(fd, &st) != 0) {
        *why = errno_text("cannot examine the root key file", path);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "the root key file " + path + " is not a regular file";
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = "the root key file " + path + " is accessible by others (mode " + mode + "); it must be 0600";
    } else {
        bool failed = false;
        while (len < sizeof buf) {
            ssize_t r = ::read(fd, buf + len, sizeof buf - len);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) failed = true;
            if (r <= 0) break;
            len += static_cast<size_t>(r);
        }
        if (failed) {
            *why = errno_text("cannot read the root key file", path);
        } else if (len > kKeyFileMax || !(key = decode_key(buf, len))) {
            *why =
                "the root key file " + path + " holds " +
                std::to_string(len > kKeyFileMax ? static_cast<long long>(st.st_size) : static_cast<long long>(len)) +
                " bytes, not a root key (32 raw bytes or 64 hex digits)";
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return key;
}

std::string default_key_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // An empty XDG_STATE_HOME counts as unset.
    if (state != nullptr && *state != '\0') {
        base = state;
    } else {
        const char *home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.local/state";
    }
    return base + "/km-host/root_key";
}

// Creates the parents from the top down. For "/a/b" the search starts at index 1, past the leading
// slash, and makes "/a"; the last mkdir makes "/a/b". EEXIST counts as success, so existing
// parents and a concurrent run do no harm.
bool make_dirs(const std::string &dir) {
    size_t pos = 0;
    while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Creates the state file with fresh random bytes, mode 0600. The key is
// written to a temporary name and linked into place, so a run that is
// stopped half-way leaves no short file behind, and a concurrent first run
// that got there first keeps its key (which is then read).
std::optional<SecretBytes> create_default_key(const std::string &path, std::string *why) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!make_dirs(dir)) {
        *why = errno_text("cannot create the directory", dir);
        return std::nullopt;
    }
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());  // left by a stopped run of the same pid
    // O_EXCL makes the open fail when the name exists, so the key goes into a file that this call
    // created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = errno_text("cannot create", tmp);
        return std::nullopt;
    }
    SecretBytes key(kKeyLen);
    kernel_random(key.data(), key.size());  // never the scripted TEE generator
    // fchmod sets 0600 whatever the umask took from the mode given to open. fsync comes before the
    // link, so the final name does not appear until the bytes are flushed.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        *why = errno_text("cannot write", tmp);
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    // Unlike rename, link fails with EEXIST instead of replacing a key that is already there.
    int linked = ::link(tmp.c_str(), path.c_str());
    // Kept because the unlink below may change errno; it is put back for the message.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return key;
    if (link_errno == EEXIST) return read_key_file(path, why);
    errno = link_errno;
    *why = errno_text("cannot create the root key file", path);
    return std::nullopt;
}

std::optional<SecretBytes> load_root_key(std::string *why) {
    if (auto v = setting("root_key")) {
        auto key = decode_setting(&*v);
        if (!key) *why = "the root_key setting is not 64 hex digits";
        return key;
    }
    if (auto p = setting("root_key_file")) return read_key_file(*p, why);
    if (!cached_root_key()) {
        std::string path = default_key_path();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            cached_root_key() = create_default_key(path, why);
        else
            cached_root_key() = read_key_file(path, why);
    }
    return cached_root_key();
}

}  // namespace

std::optional<SecretBytes> root_key() {
    std::string why;
    auto key = load_root_key(&why);
    if (!key) std::fprintf(stderr, "km-host: the root key is unusable: %s\n", why.c_str());
    return key;
}

// Does the full load, so it may create the state file, and it fills the cache for later calls.
bool check_root_key(std::string *why) { return load_root_key(why).has_value(); }

void forget_root_key() { cached_root_key().reset(); }

std::optional<SecretBytes> derive_from_root(const std::vector<uint8_t> &salt, const std::string &info, size_t len) {
    auto ikm = root_key();
    if (!ikm) return std::nullopt;
    // A len of 0 or above 255 * 32 = 8160 makes the derivation fail and gives nullopt.
    SecretBytes out(len);
    if (!hkdf_sha256(out.data(), out.size(), ikm->data(), ikm->size(), salt.data(), salt.size(),
                     reinterpret_cast<const uint8_t *>(info.data()), info.size()))
        return std::nullopt;
    return out;
}

// A malformed setting gives nullopt, not the derived key. The derivation has an empty salt, so
// `info` alone separates one derived key from another.
std::optional<SecretBytes> key_setting(const std::string &name, const std::string &info) {
    if (auto v = setting(name)) return decode_setting(&*v);
    return derive_from_root({}, info, kKeyLen);
}

}  // namespace host
