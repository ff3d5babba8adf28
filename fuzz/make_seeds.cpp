// Writes a seed corpus of valid requests (one DER message per file) for the
// entry fuzzer.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kmclient.h"

using kmc::Bytes;
using kmc::Param;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<kmc::Request> reqs;
    auto add = [&](int64_t cmd, auto f) {
        kmc::Request r;
        r.cmd = cmd;
        r.pid = static_cast<int64_t>(reqs.size() + 1);
        f(r);
        reqs.push_back(r);
    };
    add(6, [](kmc::Request &) {});
    add(1, [](kmc::Request &r) { r.bin0 = Bytes(16, 7); });
    add(2, [](kmc::Request &r) {
        r.par = kmc::ParamSet{Param::u32(0x10000002u, 32), Param::u32(0x30000003u, 128),
                              Param::u32(0x20000001u, 0), Param::u32(0x20000004u, 32),
                              Param::boolean(0x700001f7u), Param::bytes(0x90000259u, std::string("app"))};
    });
    add(3, [](kmc::Request &r) { r.key = Bytes(64, 0x30); r.bin0 = Bytes{1}; });
    add(8, [](kmc::Request &r) { r.set_int0(2); r.key = Bytes(32, 1); r.par = kmc::ParamSet{}; });
    add(9, [](kmc::Request &r) { r.set_long0(0x8000000000000001ull); r.bin0 = Bytes(32, 2); });
    add(10, [](kmc::Request &r) { r.set_long0(5); r.bin0 = Bytes{}; r.bin1 = Bytes(4, 9); });
    add(11, [](kmc::Request &r) { r.set_long0(5); });
    add(15, [](kmc::Request &r) {
        r.bin0 = Bytes{};
        r.par = kmc::ParamSet{Param::u32(0x300002c1u, 140000), Param::u32(0x300002c2u, 202612),
                              Param::u32(0x30000325u, 140000), Param::u32(0x30000326u, 202612)};
    });
    add(18, [](kmc::Request &r) { r.set_int0(0); r.bin0 = Bytes(64, 0x3c); });
    add(19, [](kmc::Request &r) { r.bin0 = Bytes{1, 2}; });
    add(23, [](kmc::Request &r) { r.key = Bytes(8, 1); r.par = kmc::ParamSet{}; });
    for (size_t k = 0; k < reqs.size(); k++) {
        Bytes der = kmc::encode_request(reqs[k]);
        std::ofstream f(dir + "/seed_" + std::to_string(k), std::ios::binary);
        f.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    return 0;
}
