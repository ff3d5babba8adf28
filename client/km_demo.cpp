// km-demo: a short real session with the TA through km-host.
//
// Usage: km-demo [path/to/km-host]
// It starts km-host as a child process, sends it requests built with the
// client library and prints what the TA answered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kmclient.h"

namespace {

std::string default_host_path(const char *argv0) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/km-host";
}

void show(const char *what, const std::optional<kmc::Response> &r) {
    if (!r) {
        std::printf("%-48s no answer\n", what);
        return;
    }
    std::printf("%-48s err %lld (pid %lld)\n", what, static_cast<long long>(r->err), static_cast<long long>(r->pid));
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string host = argc > 1 ? argv[1] : default_host_path(argv[0]);
    auto transport = std::make_shared<kmc::ProcessTransport>(host);
    kmc::Client client(transport);

    std::printf("km-demo: session with %s\n", host.c_str());

    kmc::Request unknown;
    unknown.cmd = 6;
    show("command 6 (no such command)", client.call(unknown));

    kmc::Request gen;
    gen.cmd = 2;
    gen.par = kmc::ParamSet{kmc::Param::u32(0x10000002u, 3), kmc::Param::u32(0x30000003u, 256)};
    show("generate key before configure", client.call(gen));

    // Configure: the TA reads the boot state (its lines appear on km-host's
    // standard error) and builds its root of trust.
    kmc::Request conf;
    conf.cmd = 15;
    conf.bin0 = kmc::Bytes{};
    conf.par = kmc::ParamSet{kmc::Param::u32(0x300002c1u, 140000), kmc::Param::u32(0x300002c2u, 202612),
                             kmc::Param::u32(0x30000325u, 140000), kmc::Param::u32(0x30000326u, 202612)};
    std::fflush(stdout);
    show("configure (OS 14.0.0, patch level 2026-12)", client.call(conf));

    kmc::Request c19;
    c19.cmd = 19;
    c19.bin0 = kmc::Bytes{1, 2, 3};
    show("command 19 (verified, no handler)", client.call(c19));

    kmc::Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    kmc::Bytes answer = transport->roundtrip(kmc::make_frame(garbage));
    std::printf("%-48s %zu-byte answer frame (%s)\n", "undecodable request", answer.size(),
                kmc::to_hex(answer).c_str());

    int status = transport->finish();
    std::printf("km-host exited with status %d\n", status);
    return status == 0 ? 0 : 1;
}
