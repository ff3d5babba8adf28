/*
 * Runs external programs for the tests and moves data to and from them through files and captured
 * output. Everything that starts a process ends in run, which goes through the shell; the Python
 * helpers build their command with python_cmd first. TempDir holds the files and uses run itself
 * to remove them.
 */
#include "tests/support/ext_tools.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace ext {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kmtest.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
}

TempDir::~TempDir() { run("rm -rf '" + dir_ + "'"); }

void write_file(const std::string &path, const kmc::Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

kmc::Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields empty bytes, the same as an empty file, with no error
    // raised.
    return kmc::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int run(const std::string &cmd, std::string *out, bool with_stderr) {
    // The redirection is appended to the text, so in a pipeline it applies to the last command
    // only.
    std::string full = cmd + (with_stderr ? " 2>&1" : " 2>/dev/null");
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    // -1 stands for a shell that could not be started or did not exit normally. When popen fails,
    // out is left untouched.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Single quotes keep spaces and shell characters in the arguments literal, so neither the path nor
// an argument may contain a single quote.
std::string python_cmd(const std::string &file, const std::vector<std::string> &args) {
    std::string cmd = "/usr/bin/python3 '" + file + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    return cmd;
}

}  // namespace

int python(const std::string &script, const std::vector<std::string> &args, std::string *out) {
    // Lives until the script has finished, as run waits for it; the directory is removed on
    // return.
    TempDir d;
    std::string file = d.path("check.py");
    write_file(file, kmc::Bytes(script.begin(), script.end()));
    return run(python_cmd(file, args), out);
}

std::string py_path(const std::string &name) { return std::string(KM_TEST_PY_DIR) + "/" + name; }

int python_file(const std::string &name, const std::vector<std::string> &args, std::string *out, bool with_stderr) {
    return run(python_cmd(py_path(name), args), out, with_stderr);
}

std::string python_command(const std::string &name) { return python_cmd(py_path(name), {}); }

std::vector<std::string> python_cases(const std::string &name, const std::vector<std::string> &args,
                                      const std::vector<std::string> &cases) {
    TempDir d;
    std::string file = d.path("cases.txt");
    std::string all;
    // One line per case, so a case must not contain a newline or the counts below will disagree.
    for (const auto &c : cases) all += c + "\n";
    write_file(file, kmc::Bytes(all.begin(), all.end()));
    std::vector<std::string> with_file = args;
    with_file.push_back(file);
    std::string output;
    EXPECT_EQ(python_file(name, with_file, &output), 0) << output;
    std::vector<std::string> lines = lines_of(output);
    EXPECT_EQ(lines.size(), cases.size()) << output;
    // Pads or cuts to the number of cases, so callers can index by case even after the count check
    // has failed.
    lines.resize(cases.size());
    return lines;
}

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The cast matters because isspace is undefined for negative char values.
std::string trim_end(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string hex_or_dash(const kmc::Bytes &b) { return b.empty() ? "-" : kmc::to_hex(b); }

kmc::Bytes from_hex_or_dash(const std::string &s) { return s == "-" ? kmc::Bytes{} : kmc::from_hex(s); }

std::string quoted_hex(const kmc::Bytes &b) { return "\"" + kmc::to_hex(b) + "\""; }

}  // namespace ext
