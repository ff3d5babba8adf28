/*
 * Turns a list of expectations into one JSON manifest, hands it to the Python checker and matches
 * the answer lines to the cases by position. Expect::json leaves out whatever the caller did not
 * set, and json_str does the escaping for all strings it writes.
 */
#include "tests/support/cert_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace cert_check {

std::string json_str(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Expect::json() const {
    std::ostringstream o;
    o << "{\"der\": " << json_str(der);
    if (cert) o << ", \"cert\": true";
    if (pub) o << ", \"pub\": " << json_str(*pub);
    if (subject) o << ", \"subject\": " << json_str(*subject);
    if (exts) {
        o << ", \"exts\": [";
        for (size_t k = 0; k < exts->size(); k++) {
            const auto &e = (*exts)[k];
            o << (k ? ", " : "") << "[" << json_str(e.first) << ", " << (e.second.empty() ? "null" : json_str(e.second))
              << "]";
        }
        o << "]";
    }
    // Three outcomes: unset leaves the member out, "none" writes null, and anything else is
    // written as a string.
    if (challenge) o << ", \"challenge\": " << (*challenge == "none" ? "null" : json_str(*challenge));
    // Inserted unquoted, since the value is already JSON; malformed text here would spoil the
    // whole manifest.
    if (pluv) o << ", \"pluv\": " << *pluv;
    return o.str() + "}";
}

void run(const ext::TempDir &tmp, const std::vector<Expect> &cases, const std::vector<std::string> &names) {
    // Numbers the manifests, so several runs sharing one tmp keep separate files.
    static int runs = 0;
    std::string list = "[";
    for (size_t k = 0; k < cases.size(); k++) list += (k ? ",\n" : "") + cases[k].json();
    list += "]";
    std::string manifest = tmp.path("cert_check_" + std::to_string(runs++) + ".json");
    ext::write_file(manifest, kmc::Bytes(list.begin(), list.end()));
    std::string out;
    // A fatal assertion, which gtest allows here because the function returns void.
    ASSERT_EQ(ext::python_file("cert_ext_check.py", {manifest}, &out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    size_t k = 0;
    for (; std::getline(lines, line); k++) EXPECT_EQ(line, "OK") << (k < names.size() ? names[k] : "?");
    // Catches a checker that printed too few or too many lines, which the loop alone would not
    // notice.
    EXPECT_EQ(k, cases.size()) << out;
}

}  // namespace cert_check
