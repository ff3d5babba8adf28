// Independent checkers for the tests: the openssl command-line tool and
// Python's cryptography, each run as a separate process.
#pragma once

#include <string>
#include <vector>

#include "client/kmclient.h"

namespace ext {

// A temporary directory removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

void write_file(const std::string &path, const kmc::Bytes &data);
kmc::Bytes read_file(const std::string &path);

// Runs a shell command; returns its exit status and puts its standard output
// (and standard error, when asked) into `out`.
int run(const std::string &cmd, std::string *out = nullptr, bool with_stderr = true);

// Runs a Python script with /usr/bin/python3 (which has cryptography).
int python(const std::string &script, const std::vector<std::string> &args, std::string *out = nullptr);

// The path of a program in tests/py.
std::string py_path(const std::string &name);
// Runs the program `name` of tests/py with /usr/bin/python3, as python().
int python_file(const std::string &name, const std::vector<std::string> &args, std::string *out = nullptr);

}  // namespace ext
