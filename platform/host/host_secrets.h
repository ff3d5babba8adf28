// Secrets of the host platform: the hardware root key and the keys derived
// from it for the gatekeeper and the secure-object service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/mem.h>

namespace host {

// An allocator that wipes what it frees, for bytes of a secret.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U> &) const {
        return false;
    }
};

// Key bytes: wiped when they are freed.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// The 32-byte hardware root key: the setting `root_key` (64 hex digits),
// else the file named by `root_key_file`, else the state file, created on
// first use. nullopt when it is unusable; the reason then goes to standard
// error.
std::optional<SecretBytes> root_key();

// Whether the root key is usable; when it is not, `why` (not null) says why
// in one line.
bool check_root_key(std::string *why);

// HKDF-SHA256 with the root key as input key material; nullopt when the
// root key is unusable or the derivation fails.
std::optional<SecretBytes> derive_from_root(const std::vector<uint8_t> &salt, const std::string &info, size_t len);

// A 32-byte key from a hex setting, else derived from the root key with `info`.
std::optional<SecretBytes> key_setting(const std::string &name, const std::string &info);

// Forgets the cached root key (tests switch keys).
void forget_root_key();

}  // namespace host
