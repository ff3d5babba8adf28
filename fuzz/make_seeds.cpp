// Writes a seed corpus of valid requests (one DER message per file) for the
// entry fuzzer. Key blobs in the seeds are made by the TA itself, under the
// fuzzer's own test keys, so the fuzzer starts from blobs that load.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "client/kmcommands.h"
#include "core/tz_adapter.h"
#include "platform/include/tee_internal_api.h"

using kmc::Bytes;
using kmc::Param;
using kmc::ParamSet;
namespace tag = kmc::tag;

namespace {

kmc::Client &client() {
    static kmc::Client c(std::make_shared<kmc::InProcessTransport>(
        [](const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len) {
            std::vector<uint8_t> f(in, in + in_len);
            std::vector<uint8_t> o = fuzzta::invoke(f);
            std::memcpy(out, o.data(), out_len < o.size() ? out_len : o.size());
        }));
    return c;
}

Bytes read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The keybox as the peer provisioning TA wraps it for this TA.
Bytes wrap_for_peer(const Bytes &plain) {
    static const uint8_t kPeer[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'M', 'O', 'R', 'V', 'E', 'X'};
    km_blob in = {const_cast<uint8_t *>(plain.data()), static_cast<uint32_t>(plain.size())};
    km_blob extra = {const_cast<uint8_t *>(kPeer), sizeof kPeer};
    km_blob out = {nullptr, 0};
    if (tz_wrap_object(&in, &out, &extra) != 0) return {};
    Bytes w(out.data, out.data + out.len);
    TEE_Free(out.data);
    return w;
}

Bytes blob_of(const kmc::Request &r) {
    auto a = client().call(r);
    return a && a->err == 0 && a->bin1 ? *a->bin1 : Bytes{};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR [KEYBOX]\n");
        return 2;
    }
    fuzzta::start();
    std::string dir = argv[1];
    const ParamSet aes = {Param::u32(tag::ALGORITHM, kmc::ALG_AES), Param::u32(tag::KEY_SIZE, 128),
                          Param::u32(tag::PURPOSE, kmc::ENCRYPT), Param::u32(tag::PURPOSE, kmc::DECRYPT),
                          Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::BLOCK_MODE, kmc::MODE_CBC),
                          Param::u32(tag::PADDING, kmc::PAD_NONE), Param::u32(tag::PADDING, kmc::PAD_PKCS7),
                          Param::u32(tag::MIN_MAC_LENGTH, 128), Param::boolean(tag::CALLER_NONCE),
                          Param::boolean(tag::NO_AUTH_REQUIRED), Param::bytes(tag::APPLICATION_ID, std::string("app"))};
    const ParamSet hmac = {Param::u32(tag::ALGORITHM, kmc::ALG_HMAC), Param::u32(tag::KEY_SIZE, 256),
                           Param::u32(tag::PURPOSE, kmc::SIGN), Param::u32(tag::PURPOSE, kmc::VERIFY),
                           Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MIN_MAC_LENGTH, 128),
                           Param::u32(tag::MAX_USES_PER_BOOT, 1000000), Param::boolean(tag::NO_AUTH_REQUIRED)};
    const ParamSet ec = {Param::u32(tag::ALGORITHM, kmc::ALG_EC), Param::u32(tag::EC_CURVE, kmc::CURVE_P256),
                         Param::u32(tag::PURPOSE, kmc::SIGN), Param::u32(tag::PURPOSE, kmc::VERIFY),
                         Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::DIGEST, kmc::DIGEST_NONE),
                         Param::boolean(tag::NO_AUTH_REQUIRED)};
    const ParamSet rsa = {Param::u32(tag::ALGORITHM, kmc::ALG_RSA), Param::u32(tag::KEY_SIZE, 1024),
                          Param::u64(tag::RSA_PUBLIC_EXPONENT, 65537), Param::u32(tag::PURPOSE, kmc::SIGN),
                          Param::u32(tag::PURPOSE, kmc::DECRYPT), Param::u32(tag::PURPOSE, kmc::ENCRYPT),
                          Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_PSS),
                          Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP), Param::boolean(tag::NO_AUTH_REQUIRED)};
    Bytes aes_blob = blob_of(kmc::generate_request(aes));
    Bytes hmac_blob = blob_of(kmc::generate_request(hmac));
    Bytes ec_blob = blob_of(kmc::generate_request(ec));
    Bytes rsa_blob = blob_of(kmc::generate_request(rsa));
    const ParamSet now = {Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)};
    auto with = [](ParamSet a, const ParamSet &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    std::vector<kmc::Request> reqs = {
        kmc::add_entropy_request(Bytes(16, 7)),
        kmc::configure_request(140000, 202612),
        kmc::generate_request(aes),
        kmc::generate_request(hmac),
        kmc::generate_request(ec),
        kmc::import_request(kmc::FORMAT_RAW, Bytes(32, 3), {Param::u32(tag::ALGORITHM, kmc::ALG_HMAC),
                                                            Param::u32(tag::PURPOSE, kmc::SIGN),
                                                            Param::u32(tag::DIGEST, kmc::DIGEST_SHA256),
                                                            Param::u32(tag::MIN_MAC_LENGTH, 128),
                                                            Param::boolean(tag::NO_AUTH_REQUIRED)}),
        kmc::characteristics_request(aes_blob, Bytes{'a', 'p', 'p'}),
        kmc::characteristics_request(hmac_blob),
        kmc::characteristics_request(ec_blob),
        kmc::export_request(kmc::FORMAT_X509, ec_blob),
        kmc::export_request(kmc::FORMAT_X509, rsa_blob),
        kmc::upgrade_request(hmac_blob),
        kmc::begin_request(kmc::ENCRYPT, aes_blob,
                           with({Param::u32(tag::BLOCK_MODE, kmc::MODE_GCM), Param::u32(tag::PADDING, kmc::PAD_NONE),
                                 Param::u32(tag::MAC_LENGTH, 128), Param::bytes(tag::APPLICATION_ID, std::string("app"))},
                                now)),
        kmc::begin_request(kmc::SIGN, hmac_blob,
                           with({Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::MAC_LENGTH, 256)}, now)),
        kmc::begin_request(kmc::SIGN, ec_blob, with({Param::u32(tag::DIGEST, kmc::DIGEST_NONE)}, now)),
        kmc::begin_request(kmc::ENCRYPT, rsa_blob,
                           {Param::u32(tag::DIGEST, kmc::DIGEST_SHA256), Param::u32(tag::PADDING, kmc::PAD_RSA_OAEP)}),
        kmc::update_request(0x8000000000000001ull, Bytes(32, 2), ParamSet{Param::bytes(tag::ASSOCIATED_DATA, Bytes(4, 1))}),
        kmc::finish_request(5, Bytes{}, Bytes(32, 9)),
        kmc::abort_request(5),
    };
    kmc::Request c19;
    c19.cmd = 19;
    c19.bin0 = Bytes{1, 2};
    reqs.push_back(c19);
    kmc::Request c18;
    c18.cmd = 18;
    c18.set_int0(0);
    c18.bin0 = Bytes(64, 0x3c);
    reqs.push_back(c18);
    if (argc > 2) {
        Bytes keybox = read_all(argv[2]);
        reqs.push_back(kmc::install_keybox_request(keybox));
        reqs.push_back(kmc::install_keybox_request(wrap_for_peer(keybox), true));
    }
    for (size_t k = 0; k < reqs.size(); k++) {
        reqs[k].pid = static_cast<int64_t>(k + 1);
        Bytes der = kmc::encode_request(reqs[k]);
        std::ofstream f(dir + "/seed_" + std::to_string(k), std::ios::binary);
        f.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    std::printf("fuzz_seeds: %zu seeds, blobs of %zu/%zu/%zu/%zu bytes\n", reqs.size(), aes_blob.size(),
                hmac_blob.size(), ec_blob.size(), rsa_blob.size());
    return aes_blob.empty() || hmac_blob.empty() || ec_blob.empty() || rsa_blob.empty() ? 1 : 0;
}
