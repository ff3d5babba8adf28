#include "platform/host/host_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

namespace host {
namespace {

// The maps are function statics, built on first use, so a lookup during another file's static
// initialisation finds them ready.
std::map<std::string, std::string> &file_values() {
    static std::map<std::string, std::string> m;
    return m;
}

std::map<std::string, std::optional<std::string>> &overrides() {
    static std::map<std::string, std::optional<std::string>> m;
    return m;
}

// The environment as read once per setting name (the process does not change
// its KMHOST_ variables while it runs); settings_load starts afresh.
std::map<std::string, std::optional<std::string>> &env_values() {
    static std::map<std::string, std::optional<std::string>> m;
    return m;
}

bool g_loaded = false;

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
    return s.substr(a, b - a);
}

// "root_key" becomes "KMHOST_ROOT_KEY".
std::string env_name(const std::string &name) {
    std::string e = "KMHOST_";
    for (char c : name) e.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return e;
}

}  // namespace

void settings_load() {
    g_loaded = true;
    file_values().clear();
    env_values().clear();
    const char *path = std::getenv("KMHOST_CONFIG");
    if (path == nullptr || *path == '\0') return;
    std::ifstream f(path);
    std::string line;
    // A file that cannot be opened ends the loop at once and leaves no file values.
    while (std::getline(f, line)) {
        // The comment is cut before the split, so a value cannot contain '#'.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // The first '=' splits the line: "a = b=c" sets a to "b=c". A line without one is skipped,
        // and a later line for the same name wins.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
        if (!k.empty()) file_values()[k] = v;
    }
}

std::optional<std::string> setting(const std::string &name) {
    if (!g_loaded) settings_load();
    auto o = overrides().find(name);
    // An override holding nullopt returns here too, which hides the environment and the file.
    if (o != overrides().end()) return o->second;
    auto e = env_values().find(name);
    if (e == env_values().end()) {
        const char *v = std::getenv(env_name(name).c_str());
        // A variable that is set but empty is stored as an empty string, so it still wins over the
        // file.
        e = env_values().emplace(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt).first;
    }
    if (e->second) return e->second;
    auto f = file_values().find(name);
    if (f != file_values().end()) return f->second;
    return std::nullopt;
}

std::string setting_or(const std::string &name, const std::string &dflt) {
    auto v = setting(name);
    return v ? *v : dflt;
}

void settings_override(const std::string &name, const std::optional<std::string> &value) { overrides()[name] = value; }

void settings_clear_overrides() { overrides().clear(); }

std::optional<unsigned long long> parse_number(const std::string &s) {
    if (s.empty()) return std::nullopt;
    char *end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // Trailing text such as "12k" leaves end before the terminator and is refused. The check for
    // '-' is needed because strtoull accepts a minus sign and wraps the value.
    if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == '-') return std::nullopt;
    return v;
}

bool call_fails(const std::string &call) {
    auto v = setting("fail");
    if (!v) return false;
    // The added commas close the last item inside the loop: "a, b" becomes ",a, b," and yields an
    // empty item, "a" and " b", which is trimmed before the comparison.
    std::string list = "," + *v + ",";
    std::string item;
    for (char c : list) {
        if (c == ',') {
            if (trim(item) == call) return true;
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return false;
}

std::optional<std::string> parse_hex(const std::string &s) {
    std::string out;
    int hi = -1;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) return std::nullopt;
    return out;
}

}  // namespace host
