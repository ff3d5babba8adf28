// km-demo: a real session with the TA through km-host.
//
// Usage: km-demo [path/to/km-host]
// It starts km-host as a child process, sends it requests built with the
// client library and prints what the TA answered. The TA's own log lines
// appear on km-host's standard error.
#include <openssl/base64.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kmcommands.h"

namespace {

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

std::string default_host_path(const char *argv0) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/km-host";
}

void show(const char *what, const std::optional<kmc::Response> &r) {
    if (!r) {
        std::printf("%-52s no answer\n", what);
        return;
    }
    std::printf("%-52s err %lld\n", what, static_cast<long long>(r->err));
}

const char *tag_name(uint32_t t) {
    switch (t) {
    case tag::PURPOSE: return "PURPOSE";
    case tag::ALGORITHM: return "ALGORITHM";
    case tag::KEY_SIZE: return "KEY_SIZE";
    case tag::BLOCK_MODE: return "BLOCK_MODE";
    case tag::DIGEST: return "DIGEST";
    case tag::PADDING: return "PADDING";
    case tag::EC_CURVE: return "EC_CURVE";
    case tag::RSA_PUBLIC_EXPONENT: return "RSA_PUBLIC_EXPONENT";
    case tag::NO_AUTH_REQUIRED: return "NO_AUTH_REQUIRED";
    case tag::ORIGIN: return "ORIGIN";
    case tag::OS_VERSION: return "OS_VERSION";
    case tag::OS_PATCHLEVEL: return "OS_PATCHLEVEL";
    case tag::MIN_MAC_LENGTH: return "MIN_MAC_LENGTH";
    default: return nullptr;
    }
}

void show_characteristics(const ParamSet &set) {
    for (const auto &p : set) {
        const char *name = tag_name(p.tag);
        std::string n = name ? name : "tag 0x" + kmc::to_hex(Bytes{static_cast<uint8_t>(p.tag >> 24),
                                                                     static_cast<uint8_t>(p.tag >> 16),
                                                                     static_cast<uint8_t>(p.tag >> 8),
                                                                     static_cast<uint8_t>(p.tag)});
        if (p.b) {
            std::printf("    %-22s %zu bytes\n", n.c_str(), p.b->size());
        } else {
            auto v = p.as_u64();
            std::printf("    %-22s %llu\n", n.c_str(), static_cast<unsigned long long>(v ? *v : p.as_u32().value_or(0)));
        }
    }
}

void print_pem(const Bytes &der) {
    size_t len = 0;
    EVP_EncodedLength(&len, der.size());
    std::string b64(len, '\0');
    EVP_EncodeBlock(reinterpret_cast<uint8_t *>(&b64[0]), der.data(), der.size());
    b64.resize(b64.find('\0') == std::string::npos ? b64.size() : b64.find('\0'));
    std::printf("-----BEGIN PUBLIC KEY-----\n");
    for (size_t k = 0; k < b64.size(); k += 64) std::printf("%s\n", b64.substr(k, 64).c_str());
    std::printf("-----END PUBLIC KEY-----\n");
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
    ParamSet aes = {Param::u32(tag::ALGORITHM, kmc::ALG_AES), Param::u32(tag::KEY_SIZE, 256),
                    Param::u32(tag::PURPOSE, kmc::ENCRYPT), Param::u32(tag::PURPOSE, kmc::DECRYPT),
                    Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                    Param::u32(tag::MIN_MAC_LENGTH, 128), Param::boolean(tag::NO_AUTH_REQUIRED)};
    show("generate key before configure", client.call(kmc::generate_request(aes)));

    // Configure: the TA reads the boot state and builds its root of trust.
    show("configure (OS 14.0.0, patch level 2026-12)", client.call(kmc::configure_request(140000, 202612)));

    struct Key {
        const char *name;
        ParamSet params;
        bool asymmetric;
    };
    const Key keys[] = {
        {"EC P-256",
         {Param::u32(tag::ALGORITHM, kmc::ALG_EC), Param::u32(tag::EC_CURVE, kmc::CURVE_P256),
          Param::u32(tag::PURPOSE, kmc::SIGN), Param::u32(tag::PURPOSE, kmc::VERIFY),
          Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::boolean(tag::NO_AUTH_REQUIRED)},
         true},
        {"RSA-2048",
         {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::KEY_SIZE, 2048),
          Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537), Param::u32(tag::PURPOSE, kmc::SIGN),
          Param::u32(tag::PURPOSE, kmc::VERIFY), Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
          Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN), Param::u32(tag::PADDING, kmc::PAD_RSA_PSS),
          Param::boolean(tag::NO_AUTH_REQUIRED)},
         true},
        {"AES-256", aes, false},
    };
    for (const auto &k : keys) {
        auto g = client.call(kmc::generate_request(k.params));
        std::string what = std::string("generate ") + k.name;
        show(what.c_str(), g);
        if (!g || g->err != 0 || !g->bin1) continue;
        std::printf("  key blob: %zu bytes\n", g->bin1->size());
        auto ch = client.call(kmc::characteristics_request(*g->bin1));
        show("  get key characteristics", ch);
        if (ch && ch->par) show_characteristics(*ch->par);
        if (k.asymmetric) {
            auto ex = client.call(kmc::export_request(kmc::FORMAT_X509, *g->bin1));
            show("  export public key (X.509)", ex);
            if (ex && ex->bin0) print_pem(*ex->bin0);
        } else {
            show("  export a non-exportable key (refused)", client.call(kmc::export_request(kmc::FORMAT_RAW, *g->bin1)));
        }
    }

    Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    Bytes answer = transport->roundtrip(kmc::make_frame(garbage));
    std::printf("%-52s %zu-byte answer frame\n", "undecodable request", answer.size());

    int status = transport->finish();
    std::printf("km-host exited with status %d\n", status);
    return status == 0 ? 0 : 1;
}
