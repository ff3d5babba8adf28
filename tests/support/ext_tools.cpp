#include "tests/support/ext_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ext {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kmtest.XXXXXX";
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
    return kmc::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int run(const std::string &cmd, std::string *out, bool with_stderr) {
    std::string full = cmd + (with_stderr ? " 2>&1" : " 2>/dev/null");
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

int run_python(const std::string &file, const std::vector<std::string> &args, std::string *out) {
    std::string cmd = "/usr/bin/python3 '" + file + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    return run(cmd, out);
}

}  // namespace

int python(const std::string &script, const std::vector<std::string> &args, std::string *out) {
    TempDir d;
    std::string file = d.path("check.py");
    write_file(file, kmc::Bytes(script.begin(), script.end()));
    return run_python(file, args, out);
}

std::string py_path(const std::string &name) { return std::string(KM_TEST_PY_DIR) + "/" + name; }

int python_file(const std::string &name, const std::vector<std::string> &args, std::string *out) {
    return run_python(py_path(name), args, out);
}

}  // namespace ext
