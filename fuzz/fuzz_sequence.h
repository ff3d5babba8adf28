// One fuzz input as a short sequence of requests on one TA, so that the
// operations a begin starts are updated and finished under the fuzzer.
//
// Input: up to kMaxRequests requests, each a 16-bit little-endian length and
// that many bytes (a last request cut short takes what is left). A request
// is a KM_INDATA DER sent in a well-formed frame header, or, when its first
// byte is 0xFF, the bytes after it sent as the whole frame. In a DER request
// whose `long0` is the INTEGER kHandleMarker, `long0` becomes the handle of
// the last begin of this input that succeeded. Operations begun by an input
// are aborted when it ends, so inputs do not leave live operations behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <openssl/bytestring.h>
#include <openssl/mem.h>

namespace fuzzta {

using Bytes = std::vector<uint8_t>;
// Sends one request frame, returns the 102408-byte output buffer.
using Invoke = std::function<Bytes(Bytes &frame)>;

constexpr size_t kMaxRequests = 8;
// The value of `long0` that names the last begun handle ("KMHANDLE").
constexpr uint64_t kHandleMarker = 0x4b4d48414e444c45ull;

constexpr unsigned kTagLong0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;

// A frame holding the DER: its length (little-endian), a zero word, the DER.
inline Bytes frame_of(const Bytes &der) {
    Bytes f(8 + der.size(), 0);
    uint32_t len = static_cast<uint32_t>(der.size());
    for (int k = 0; k < 4; k++) f[k] = static_cast<uint8_t>(len >> (8 * k));
    if (!der.empty()) std::memcpy(f.data() + 8, der.data(), der.size());
    return f;
}

inline std::vector<Bytes> split_requests(const uint8_t *data, size_t size) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos < size && out.size() < kMaxRequests) {
        size_t len = data[pos];
        if (pos + 1 < size) len |= static_cast<size_t>(data[pos + 1]) << 8;
        pos += 2;
        if (pos > size) break;
        size_t n = len < size - pos ? len : size - pos;
        out.emplace_back(data + pos, data + pos + n);
        pos += n;
    }
    return out;
}

// The request with a marked `long0` replaced by the handle; unchanged when it
// carries no marker or does not parse.
inline Bytes with_handle(const Bytes &der, uint64_t handle) {
    CBS in, seq;
    CBS_init(&in, der.data(), der.size());
    if (!CBS_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) || CBS_len(&in) != 0) return der;
    bssl::ScopedCBB cbb;
    CBB body;
    bool marked = false;
    if (!CBB_init(cbb.get(), der.size() + 8) || !CBB_add_asn1(cbb.get(), &body, CBS_ASN1_SEQUENCE)) return der;
    while (CBS_len(&seq) > 0) {
        CBS element, content;
        unsigned tag = 0;
        size_t header = 0;
        if (!CBS_get_any_asn1_element(&seq, &element, &tag, &header)) return der;
        CBS inner = element;
        uint64_t value = 0;
        if (tag == kTagLong0 && CBS_get_asn1(&inner, &content, kTagLong0) && CBS_get_asn1_uint64(&content, &value) &&
            CBS_len(&content) == 0 && value == kHandleMarker) {
            // The child is written into body here, before it goes out of scope.
            CBB explicit_long0;
            if (!CBB_add_asn1(&body, &explicit_long0, kTagLong0) || !CBB_add_asn1_uint64(&explicit_long0, handle) ||
                !CBB_flush(&body))
                return der;
            marked = true;
        } else if (!CBB_add_bytes(&body, CBS_data(&element), CBS_len(&element))) {
            return der;
        }
    }
    uint8_t *out = nullptr;
    size_t out_len = 0;
    if (!marked || !CBB_finish(cbb.get(), &out, &out_len)) return der;
    Bytes r(out, out + out_len);
    OPENSSL_free(out);
    return r;
}

// The DER of an answer buffer (empty when there is no answer).
inline CBS answer_der(const Bytes &out) {
    CBS der;
    CBS_init(&der, nullptr, 0);
    if (out.size() < 8) return der;
    uint32_t len = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
                   static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
    if (len <= out.size() - 8) CBS_init(&der, out.data() + 8, len);
    return der;
}

// The handle of a successful answer that carries `long0` (a begin's), or 0.
inline uint64_t answered_handle(const Bytes &out) {
    CBS in = answer_der(out), seq, skipped, long0;
    int64_t err = -1;
    uint64_t handle = 0;
    int present = 0;
    if (!CBS_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE)) return 0;
    for (int k = 0; k < 3; k++)  // ver, cmd, pid
        if (!CBS_get_asn1(&seq, &skipped, CBS_ASN1_INTEGER)) return 0;
    if (!CBS_get_asn1_int64(&seq, &err) || err != 0 ||
        !CBS_get_optional_asn1(&seq, &skipped, &present, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) ||
        !CBS_get_optional_asn1(&seq, &long0, &present, kTagLong0) || !present || !CBS_get_asn1_uint64(&long0, &handle))
        return 0;
    return handle;
}

// DER of an abort request (command 11) for the handle.
inline Bytes abort_der(uint64_t handle) {
    bssl::ScopedCBB cbb;
    CBB seq, long0;
    uint8_t *out = nullptr;
    size_t len = 0;
    if (!CBB_init(cbb.get(), 32) || !CBB_add_asn1(cbb.get(), &seq, CBS_ASN1_SEQUENCE) ||
        !CBB_add_asn1_uint64(&seq, 0) || !CBB_add_asn1_uint64(&seq, 0) || !CBB_add_asn1_uint64(&seq, 11) ||
        !CBB_add_asn1_uint64(&seq, 0) || !CBB_add_asn1(&seq, &long0, kTagLong0) ||
        !CBB_add_asn1_uint64(&long0, handle) || !CBB_finish(cbb.get(), &out, &len))
        return {};
    Bytes r(out, out + len);
    OPENSSL_free(out);
    return r;
}

// Runs one input; returns the answer buffers of its requests in order.
inline std::vector<Bytes> run_sequence(const uint8_t *data, size_t size, const Invoke &invoke) {
    std::vector<Bytes> answers;
    std::vector<uint64_t> begun;
    uint64_t last = 0;
    for (const Bytes &req : split_requests(data, size)) {
        Bytes frame;
        if (!req.empty() && req[0] == 0xFF)
            frame.assign(req.begin() + 1, req.end());
        else
            frame = frame_of(last != 0 ? with_handle(req, last) : req);
        answers.push_back(invoke(frame));
        if (uint64_t h = answered_handle(answers.back())) {
            last = h;
            begun.push_back(h);
        }
    }
    for (uint64_t h : begun) {
        Bytes f = frame_of(abort_der(h));
        invoke(f);
    }
    return answers;
}

// A request as one element of an input.
inline void append_request(Bytes *input, const Bytes &req) {
    size_t n = req.size() < 0xFFFF ? req.size() : 0xFFFF;
    input->push_back(static_cast<uint8_t>(n));
    input->push_back(static_cast<uint8_t>(n >> 8));
    input->insert(input->end(), req.begin(), req.begin() + static_cast<long>(n));
}

}  // namespace fuzzta
