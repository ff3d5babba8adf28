// Secrets of the host platform: the hardware root key and the keys derived
// from it for the gatekeeper and the secure-object service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The 32-byte hardware root key: the setting `root_key` (hex), else the file
// named by `root_key_file`, else the state file created on first use.
// nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> root_key();

// HKDF-SHA256 with the root key as input key material.
std::optional<std::vector<uint8_t>> derive_from_root(const std::vector<uint8_t> &salt, const std::string &info,
                                                     size_t len);

// A 32-byte key from a hex setting, else derived from the root key with `info`.
std::optional<std::vector<uint8_t>> key_setting(const std::string &name, const std::string &info);

// Forgets the cached root key (tests switch keys).
void forget_root_key();

}  // namespace host
