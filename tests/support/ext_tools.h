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
// Runs the program `name` of tests/py with /usr/bin/python3, as python();
// standard error joins the output unless `with_stderr` is false.
int python_file(const std::string &name, const std::vector<std::string> &args, std::string *out = nullptr,
                bool with_stderr = true);
// The shell command that runs the program `name` of tests/py, for a caller
// that adds redirections.
std::string python_command(const std::string &name);
// Runs the program `name` of tests/py with `args` followed by the path of a
// file of `cases`, one a line. Expects exit status 0 and one output line per
// case; returns cases.size() lines (empty ones where the output fell short).
std::vector<std::string> python_cases(const std::string &name, const std::vector<std::string> &args,
                                      const std::vector<std::string> &cases);

// ---- the formats the programs of tests/py read and print ----

// The lines of a program's output.
std::vector<std::string> lines_of(const std::string &out);
// `s` without its trailing white space (a program's final newline).
std::string trim_end(std::string s);
// A byte field of a case line: hex, "-" for none; and back.
std::string hex_or_dash(const kmc::Bytes &b);
kmc::Bytes from_hex_or_dash(const std::string &s);
// Bytes as a JSON string (and as the checkers print them): hex in double
// quotes.
std::string quoted_hex(const kmc::Bytes &b);

}  // namespace ext
