/*
 * Supplies keybox test files produced by make_keybox.sh and builds XML fragments from them. The
 * other file readers reach the directory through dir, so the first use of any of them runs the
 * script, and later ones share its output.
 */
#include "tests/support/keybox_files.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/ext_tools.h"

namespace kbtest {

const std::string &dir() {
    // Held for the rest of the process, so the generated files outlive single tests and are
    // removed at normal exit.
    static std::unique_ptr<ext::TempDir> tmp;
    if (!tmp) {
        tmp = std::make_unique<ext::TempDir>();
        std::string out;
        int st = ext::run(std::string("sh '") + KM_TEST_SOURCE_DIR + "/make_keybox.sh' '" + tmp->dir() + "'", &out);
        if (st != 0) {
            ADD_FAILURE() << "make_keybox.sh failed: " << out;
            // Stops the whole test program, since every helper that reads these files depends on
            // them.
            std::abort();
        }
    }
    return tmp->dir();
}

std::string text(const std::string &name) {
    kmc::Bytes b = ext::read_file(dir() + "/" + name);
    return std::string(b.begin(), b.end());
}

kmc::Bytes der(const std::string &name) {
    std::string path = dir() + "/" + name;
    std::string out = path + ".der";
    std::string log;
    // Drops the first and last lines, the PEM armour, and decodes the rest, so the file must hold
    // a single PEM block with nothing around it.
    EXPECT_EQ(ext::run("sed '1d;$d' '" + path + "' | openssl base64 -d > '" + out + "'", &log), 0) << log;
    return ext::read_file(out);
}

std::string key_element(const std::string &algorithm, const std::string &key_file,
                        const std::vector<std::string> &cert_files) {
    // The certificate count comes from cert_files, so it agrees with the elements that follow.
    std::string s = "  <Key algorithm=\"" + algorithm + "\">\n    <PrivateKey format=\"pem\">\n" + text(key_file) +
                    "    </PrivateKey>\n    <CertificateChain>\n      <NumberOfCertificates>" +
                    std::to_string(cert_files.size()) + "</NumberOfCertificates>\n";
    for (const auto &c : cert_files) s += "      <Certificate format=\"pem\">\n" + text(c) + "      </Certificate>\n";
    return s + "    </CertificateChain>\n  </Key>\n";
}

std::string keybox() { return text("keybox.xml"); }

std::string crlf(const std::string &s) {
    std::string o;
    // "a\nb" becomes "a\r\nb"; text that already has CRLF would gain a second carriage return.
    for (char c : s) o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
}

}  // namespace kbtest
