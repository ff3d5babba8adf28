// Settings of the host platform layer.
//
// Every platform value the host stands in for is a named setting. A setting
// `name` is read from the environment variable KMHOST_<NAME> (upper case),
// else from the config file named by KMHOST_CONFIG (lines "name = value",
// '#' starts a comment), else it takes its default.
#pragma once

#include <optional>
#include <string>

namespace host {

// Reloads the config file (called once at start; tests may call it again).
void settings_load();
// The value of a setting, or nullopt when it is not set anywhere.
std::optional<std::string> setting(const std::string &name);
std::string setting_or(const std::string &name, const std::string &dflt);
// Overrides a setting in this process (tests); an empty optional makes it unset.
void settings_override(const std::string &name, const std::optional<std::string> &value);
void settings_clear_overrides();

// True when the setting `fail` (a comma-separated list of platform call
// names) names this call: the host makes that call fail.
bool call_fails(const std::string &call);

// Decodes hex text (whitespace ignored); nullopt when malformed.
std::optional<std::string> parse_hex(const std::string &s);

// Parses an unsigned number (decimal or 0x hex); nullopt when malformed.
std::optional<unsigned long long> parse_number(const std::string &s);

}  // namespace host
