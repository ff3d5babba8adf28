// km-bench: what a caller pays for common jobs through the TA's real entry,
// side by side with the same primitive called directly on BoringSSL, in one
// process and one run.
//
//   km-bench [--smoke] [benchmark options]
// --smoke runs every row once (a quick check that the program works).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/aead.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/crypto.h>
#include <openssl/cipher.h>
#include <openssl/digest.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "client/kmcommands.h"
#include "platform/host/host_control.h"
#include "platform/host/host_session.h"
#include "platform/host/host_settings.h"

namespace {

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

// The process's one TA, kept until the process ends.
host::TaSession &ta() {
    static host::TaSession *s = new host::TaSession;
    return *s;
}

// The load-time initialiser, timed once where the start code runs it, before
// main: the library's initialisation alone, then the whole self-test
// (library, DRBG, integrity, known-answer tests).
double g_library_init_ns = 0, g_selftest_ns = 0;

double elapsed_ns(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// km-bench is linked with --wrap=fips_post_entry: the initialisation array's
// entry reaches this wrapper, which runs the TA's own initialiser.
extern "C" void __real_fips_post_entry(void);
extern "C" void __wrap_fips_post_entry(void) {
    host::console_discard(true);
    auto t = std::chrono::steady_clock::now();
    CRYPTO_library_init();
    g_library_init_ns = elapsed_ns(t);
    auto t0 = std::chrono::steady_clock::now();
    __real_fips_post_entry();
    g_selftest_ns = elapsed_ns(t0);
}

namespace {

// The runner's own output buffer carries the answers.
std::pair<const uint8_t *, size_t> serve(const uint8_t *in, size_t in_len) {
    // The TA only reads its input memref.
    host::TaSession::Answer a = ta().serve(const_cast<uint8_t *>(in), in_len);
    return {a.frame, a.size};
}

kmc::Client &client() {
    static kmc::Client c(std::make_shared<kmc::InProcessTransport>(kmc::InProcessTransport::Serve(serve)));
    return c;
}

kmc::Response must(const kmc::Request &r, const char *what) {
    auto a = client().call(r);
    if (!a || a->err != 0) {
        std::fprintf(stderr, "km-bench: %s failed (%lld)\n", what, a ? static_cast<long long>(a->err) : -1LL);
        std::exit(1);
    }
    return std::move(*a);
}

struct Keys {
    Bytes rsa_blob, ec_blob, aes_blob, aes_decrypt_blob, hmac_blob;
    // The same keys in the library's own form, for the raw rows.
    RSA *rsa = nullptr;
    EC_KEY *ec = nullptr;
    Bytes aes_key, hmac_key;
};

Keys &keys() {
    static Keys k;
    return k;
}

Bytes pkcs8_of(EVP_PKEY *pkey) {
    CBB cbb;
    CBB_init(&cbb, 0);
    EVP_marshal_private_key(&cbb, pkey);
    uint8_t *der = nullptr;
    size_t len = 0;
    CBB_finish(&cbb, &der, &len);
    Bytes b(der, der + len);
    OPENSSL_free(der);
    return b;
}

// The keys are imported, so the TA row and the raw row use the same key.
void setup() {
    host::settings_override("root_key", std::string(64, '5'));
    ta().start();
    must(kmc::configure_request(140000, 202612), "configure");
    Keys &k = keys();

    k.rsa = RSA_new();
    BIGNUM *e = BN_new();
    BN_set_word(e, 65537);
    RSA_generate_key_ex(k.rsa, 2048, e, nullptr);
    BN_free(e);
    EVP_PKEY *rp = EVP_PKEY_new();
    RSA_up_ref(k.rsa);
    EVP_PKEY_assign_RSA(rp, k.rsa);
    k.rsa_blob = *must(kmc::import_request(
                           kmc::FORMAT_PKCS8, pkcs8_of(rp),
                           {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::PURPOSE, kmc::SIGN),
                            Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
                            Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN), Param::boolean(tag::NO_AUTH_REQUIRED)}),
                       "import RSA")
                      .bin1;
    EVP_PKEY_free(rp);

    k.ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(k.ec);
    EVP_PKEY *ep = EVP_PKEY_new();
    EC_KEY_up_ref(k.ec);
    EVP_PKEY_assign_EC_KEY(ep, k.ec);
    k.ec_blob =
        *must(kmc::import_request(kmc::FORMAT_PKCS8, pkcs8_of(ep),
                                  {Param::u32(tag::ALGORITHM, kmc::ALG_EC), Param::u32(tag::PURPOSE, kmc::SIGN),
                                   Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::boolean(tag::NO_AUTH_REQUIRED)}),
              "import EC")
             .bin1;
    EVP_PKEY_free(ep);

    k.aes_key.assign(32, 0x42);
    k.aes_blob =
        *must(kmc::import_request(kmc::FORMAT_RAW, k.aes_key,
                                  {Param::u32(tag::ALGORITHM, kmc::ALG_AES), Param::u32(tag::PURPOSE, kmc::ENCRYPT),
                                   Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                                   Param::u32(tag::MIN_MAC_LENGTH, 128), Param::boolean(tag::NO_AUTH_REQUIRED)}),
              "import AES")
             .bin1;
    k.aes_decrypt_blob =
        *must(kmc::import_request(kmc::FORMAT_RAW, k.aes_key,
                                  {Param::u32(tag::ALGORITHM, kmc::ALG_AES), Param::u32(tag::PURPOSE, kmc::DECRYPT),
                                   Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                                   Param::u32(tag::MIN_MAC_LENGTH, 128), Param::boolean(tag::NO_AUTH_REQUIRED)}),
              "import AES for decryption")
             .bin1;
    k.hmac_key.assign(32, 0x24);
    k.hmac_blob =
        *must(kmc::import_request(kmc::FORMAT_RAW, k.hmac_key,
                                  {Param::u32(tag::ALGORITHM, kmc::ALG_HMAC), Param::u32(tag::PURPOSE, kmc::SIGN),
                                   Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MIN_MAC_LENGTH, 256),
                                   Param::boolean(tag::NO_AUTH_REQUIRED)}),
              "import HMAC")
             .bin1;
}

const Bytes kMsg(1024, 0x5a);
const Bytes kChunk(64 * 1024, 0xa5);

ParamSet now() { return {Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)}; }

// Whole operations (begin, update, finish) on one key: the requests are
// built once, as a caller that signs one message after another would keep
// them; each operation only puts its handle into the update and finish.
class Operations {
public:
    Operations(uint32_t purpose, const Bytes &blob, ParamSet p, const Bytes &input) {
        for (auto &q : now()) p.push_back(q);
        begin_ = kmc::begin_request(purpose, blob, p);
        update_ = kmc::update_request(0, input);
        finish_ = kmc::finish_request(0, Bytes{});
    }
    void run() {
        auto b = must(begin_, "begin");
        update_.set_long0(*b.long0);
        finish_.set_long0(*b.long0);
        must(update_, "update");
        auto f = must(finish_, "finish");
        benchmark::DoNotOptimize(f.bin0);
    }

private:
    kmc::Request begin_, update_, finish_;
};

void ta_operations(benchmark::State &s, uint32_t purpose, const Bytes &blob, ParamSet p, const Bytes &input) {
    Operations ops(purpose, blob, std::move(p), input);
    for (auto _ : s) ops.run();
}

// ---- rows ----

void TA_RsaSign(benchmark::State &s) {
    ta_operations(s, kmc::SIGN, keys().rsa_blob,
                  {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN)},
                  kMsg);
}

void Raw_RsaSign(benchmark::State &s) {
    uint8_t sig[512];
    for (auto _ : s) {
        uint8_t digest[32];
        SHA256(kMsg.data(), kMsg.size(), digest);
        unsigned len = 0;
        RSA_sign(NID_sha256, digest, sizeof digest, sig, &len, keys().rsa);
        benchmark::DoNotOptimize(len);
    }
}

void TA_EcdsaSign(benchmark::State &s) {
    ta_operations(s, kmc::SIGN, keys().ec_blob, {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256)}, kMsg);
}

void Raw_EcdsaSign(benchmark::State &s) {
    uint8_t sig[128];
    for (auto _ : s) {
        uint8_t digest[32];
        SHA256(kMsg.data(), kMsg.size(), digest);
        unsigned len = 0;
        ECDSA_sign(0, digest, sizeof digest, sig, &len, keys().ec);
        benchmark::DoNotOptimize(len);
    }
}

// Updates of one operation; the request is built once, as a caller that
// streams from one buffer would.
void ta_updates(benchmark::State &s, uint32_t purpose, const Bytes &blob, ParamSet p) {
    for (auto &q : now()) p.push_back(q);
    auto b = must(kmc::begin_request(purpose, blob, p), "begin");
    const kmc::Request update = kmc::update_request(*b.long0, kChunk);
    for (auto _ : s) benchmark::DoNotOptimize(must(update, "update").bin0);
    must(kmc::abort_request(*b.long0), "abort");
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(kChunk.size()));
}

void TA_AesGcm64k(benchmark::State &s) {
    ta_updates(s, kmc::ENCRYPT, keys().aes_blob,
               {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                Param::u32(tag::MAC_LENGTH, 128)});
}

// Decryption holds the last 16 bytes back as the possible tag; every update
// after the first gives 64 KiB.
void TA_AesGcmDecrypt64k(benchmark::State &s) {
    ta_updates(s, kmc::DECRYPT, keys().aes_decrypt_blob,
               {Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                Param::u32(tag::MAC_LENGTH, 128), Param::bytes(tag::NONCE, Bytes(12, 0x11))});
}

void raw_gcm_updates(benchmark::State &s, bool encrypt) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    uint8_t iv[12] = {0};
    EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, keys().aes_key.data(), iv, encrypt ? 1 : 0);
    std::vector<uint8_t> out(kChunk.size() + 16);
    for (auto _ : s) {
        int len = 0;
        EVP_CipherUpdate(c, out.data(), &len, kChunk.data(), static_cast<int>(kChunk.size()));
        benchmark::DoNotOptimize(len);
    }
    EVP_CIPHER_CTX_free(c);
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(kChunk.size()));
}

void Raw_AesGcm64k(benchmark::State &s) { raw_gcm_updates(s, true); }
void Raw_AesGcmDecrypt64k(benchmark::State &s) { raw_gcm_updates(s, false); }

void TA_Hmac(benchmark::State &s) {
    ta_operations(s, kmc::SIGN, keys().hmac_blob,
                  {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)}, kMsg);
}

void Raw_Hmac(benchmark::State &s) {
    uint8_t mac[32];
    for (auto _ : s) {
        unsigned len = 0;
        HMAC(EVP_sha256(), keys().hmac_key.data(), keys().hmac_key.size(), kMsg.data(), kMsg.size(), mac, &len);
        benchmark::DoNotOptimize(len);
    }
}

void TA_Characteristics(benchmark::State &s) {
    for (auto _ : s) benchmark::DoNotOptimize(must(kmc::characteristics_request(keys().aes_blob), "characteristics"));
}

// The raw counterpart of loading a blob: one AES-256-GCM open of a blob's size.
void Raw_Characteristics(benchmark::State &s) {
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), keys().aes_key.data(), 32, 16, nullptr);
    uint8_t nonce[12] = {0};
    std::vector<uint8_t> plain(keys().aes_blob.size()), sealed(plain.size() + 16), opened(plain.size());
    size_t n = 0;
    EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, sealed.size(), nonce, 12, plain.data(), plain.size(), nullptr, 0);
    for (auto _ : s) {
        size_t m = 0;
        EVP_AEAD_CTX_open(&ctx, opened.data(), &m, opened.size(), nonce, 12, sealed.data(), n, nullptr, 0);
        benchmark::DoNotOptimize(m);
    }
    EVP_AEAD_CTX_cleanup(&ctx);
}

void TA_RsaKeygen(benchmark::State &s) {
    ParamSet p = {Param::u32(tag::ALGORITHM, kmc::ALG_RSA),    Param::u32(tag::KEY_SIZE, 2048),
                  Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537), Param::u32(tag::PURPOSE, kmc::SIGN),
                  Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PKCS1_SIGN),
                  Param::boolean(tag::NO_AUTH_REQUIRED)};
    for (auto _ : s) benchmark::DoNotOptimize(must(kmc::generate_request(p), "generate RSA"));
}

void Raw_RsaKeygen(benchmark::State &s) {
    for (auto _ : s) {
        RSA *r = RSA_new();
        RSA_generate_key_fips(r, 2048, nullptr);
        RSA_free(r);
    }
}

// The fixed cost of a request: the smallest one the TA answers, refused by
// the verification table (get characteristics without a key blob).
const kmc::Request &refused_request() {
    static const kmc::Request r = [] {
        kmc::Request q;
        q.cmd = 3;
        return q;
    }();
    return r;
}

void TA_Refused(benchmark::State &s) {
    for (auto _ : s) {
        auto a = client().call(refused_request());
        if (!a || a->err == 0) {
            std::fprintf(stderr, "km-bench: the refused request was not refused\n");
            std::exit(1);
        }
        benchmark::DoNotOptimize(a);
    }
}

struct Row {
    const char *name;
    void (*ta)(benchmark::State &);
    void (*raw)(benchmark::State &);
    const char *raw_name;
    // The time of one run is chance (a key generation's search for primes):
    // the row runs longer, three times, and its figure is the mean.
    bool by_chance = false;
};

const Row kRows[] = {
    {"RSA-2048 PKCS#1 SHA-256 sign, 1 KiB", TA_RsaSign, Raw_RsaSign, "RSA_sign"},
    {"ECDSA P-256 SHA-256 sign, 1 KiB", TA_EcdsaSign, Raw_EcdsaSign, "ECDSA_sign"},
    {"AES-256-GCM encrypt, 64 KiB update", TA_AesGcm64k, Raw_AesGcm64k, "EVP_EncryptUpdate"},
    {"HMAC-SHA-256, 1 KiB", TA_Hmac, Raw_Hmac, "HMAC"},
    {"get key characteristics (AES key)", TA_Characteristics, Raw_Characteristics, "AES-GCM open"},
    {"RSA-2048 key generation", TA_RsaKeygen, Raw_RsaKeygen, "RSA_generate_key_fips", true},
    {"AES-256-GCM decrypt, 64 KiB update", TA_AesGcmDecrypt64k, Raw_AesGcmDecrypt64k, "EVP_DecryptUpdate"},
    {"smallest refused request", TA_Refused, nullptr, "no raw counterpart"},
};

// Keeps each benchmark's time per iteration for the summary: with
// repetitions (--benchmark_repetitions), the fastest one, which is the least
// disturbed by whatever else the machine runs; for a row whose time is
// chance, the mean of its runs.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, std::pair<double, int>> sums;
    std::set<std::string> by_chance;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string &name = r.run_name.function_name;
            double t = r.GetAdjustedRealTime() * multiplier(r.time_unit);
            if (by_chance.count(name) != 0) {
                auto &sum = sums[name];
                sum.first += t;
                sum.second++;
                ns[name] = sum.first / sum.second;
                continue;
            }
            auto it = ns.find(name);
            if (it == ns.end() || t < it->second) ns[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static double multiplier(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kNanosecond: return 1;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        default: return 1e9;
        }
    }
};

std::string human(double ns) {
    char buf[32];
    if (ns >= 1e6)
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3)
        std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    return buf;
}

// Runs one row's TA side (or its raw side) `n` times inside this function,
// so a profiler can limit itself to it (callgrind
// --toggle-collect=km_bench_profile_region).
__attribute__((noinline)) void km_bench_profile_region(void (*fn)(benchmark::State &), int n) {
    benchmark::RegisterBenchmark("profile", fn)->Iterations(n);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    int profile_row = -1, profile_n = 0;
    bool profile_raw = false;
    std::vector<char *> args;
    for (int k = 0; k < argc; k++) {
        if (std::strcmp(argv[k], "--smoke") == 0) {
            smoke = true;
        } else if ((std::strcmp(argv[k], "--profile") == 0 || std::strcmp(argv[k], "--profile-raw") == 0) &&
                   k + 2 < argc) {
            profile_raw = std::strcmp(argv[k], "--profile-raw") == 0;
            profile_row = std::atoi(argv[k + 1]);
            profile_n = std::atoi(argv[k + 2]);
            k += 2;
        } else {
            args.push_back(argv[k]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    setup();
    if (profile_row >= 0 && profile_row < static_cast<int>(sizeof kRows / sizeof kRows[0])) {
        const Row &row = kRows[profile_row];
        if (profile_raw && row.raw == nullptr) return 1;
        km_bench_profile_region(profile_raw ? row.raw : row.ta, profile_n);
        return 0;
    }
    Collector rep;
    for (const Row &r : kRows) {
        auto *ta = benchmark::RegisterBenchmark((std::string("TA/") + r.name).c_str(), r.ta);
        auto *raw =
            r.raw != nullptr ? benchmark::RegisterBenchmark((std::string("raw/") + r.name).c_str(), r.raw) : nullptr;
        for (auto *b : {ta, raw}) {
            if (b == nullptr) continue;
            b->Unit(benchmark::kMicrosecond);
            if (smoke) {
                b->Iterations(1);
            } else if (r.by_chance) {
                b->MinTime(3.0)->Repetitions(3);
            }
        }
        if (r.by_chance) {
            rep.by_chance.insert(std::string("TA/") + r.name);
            rep.by_chance.insert(std::string("raw/") + r.name);
        }
    }
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%-40s %14s %14s %8s  (raw: the library call)\n", "row", "TA path", "raw", "TA/raw");
    for (const Row &r : kRows) {
        double ta = rep.ns[std::string("TA/") + r.name], raw = rep.ns[std::string("raw/") + r.name];
        if (r.raw == nullptr)
            std::printf("%-40s %14s %14s %8s  (%s)\n", r.name, human(ta).c_str(), "-", "-", r.raw_name);
        else
            std::printf("%-40s %14s %14s %8.2f  (%s)\n", r.name, human(ta).c_str(), human(raw).c_str(),
                        raw > 0 ? ta / raw : 0.0, r.raw_name);
    }
    // Measured once, as the TA's start code runs it.
    std::printf("%-40s %14s %14s %8.2f  (%s)\n", "self-test at load (once)", human(g_selftest_ns).c_str(),
                human(g_library_init_ns).c_str(), g_library_init_ns > 0 ? g_selftest_ns / g_library_init_ns : 0.0,
                "CRYPTO_library_init alone");
    // Heap allocations (TEE_Malloc, the crypto library's included) of one
    // request of the characteristics row.
    uint64_t before = host::heap_alloc_count();
    must(kmc::characteristics_request(keys().aes_blob), "characteristics");
    std::printf("%-40s %14llu\n", "heap allocations, characteristics",
                static_cast<unsigned long long>(host::heap_alloc_count() - before));
    benchmark::Shutdown();
    return 0;
}
