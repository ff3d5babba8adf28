// A test keybox made once per process with the openssl tool
// (tests/make_keybox.sh): its keys, certificates and document.
#pragma once

#include <string>
#include <vector>

#include "client/kmclient.h"

namespace kbtest {

// The directory that holds the files of tests/make_keybox.sh.
const std::string &dir();

// A file of that directory as text.
std::string text(const std::string &name);

// DER of a PEM file of that directory: its base64 body decoded by
// `openssl base64 -d`.
kmc::Bytes der(const std::string &name);

// A <Key> element with the key's PEM and a chain of the given certificate
// files.
std::string key_element(const std::string &algorithm, const std::string &key_file,
                        const std::vector<std::string> &cert_files);

// The keybox document of tests/make_keybox.sh.
std::string keybox();

// `s` with CR LF line ends.
std::string crlf(const std::string &s);

}  // namespace kbtest
