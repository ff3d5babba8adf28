// Normal-world client library of the Keymaster TA.
//
// It builds KM_INDATA requests, frames them, sends them to the TA (a km-host
// process or the entry point in the same process) and decodes KM_OUTDATA
// answers. Its DER codec is written on BoringSSL's CBB/CBS and shares nothing
// with the TA's ASN.1 templates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kmc {

using Bytes = std::vector<uint8_t>;

// Tag types (top four bits of a tag word).
enum TagType : uint32_t {
    kEnum = 1,
    kEnumRep = 2,
    kUint = 3,
    kUintRep = 4,
    kUlong = 5,
    kDate = 6,
    kBool = 7,
    kBignum = 8,
    kBytes = 9,
    kUlongRep = 10,
};
inline uint32_t tag_type(uint32_t tag) { return tag >> 28; }

// One KM_PARAM as it travels: the tag word and either an INTEGER value or an
// OCTET STRING value (or, for malformed test requests, both or none).
struct Param {
    uint32_t tag = 0;
    // The INTEGER `i`, as DER content bytes (two's complement, minimal).
    std::optional<Bytes> i_der;
    std::optional<Bytes> b;
    // When set, the tag INTEGER is written from these content bytes instead
    // of from `tag` (to send unusual encodings of a tag word).
    std::optional<Bytes> tag_der;

    // Builders by tag type, encoded as the TA expects.
    static Param u32(uint32_t tag, uint32_t v);  // ENUM/UINT(_REP): signed 32-bit INTEGER
    static Param u64(uint32_t tag, uint64_t v);  // ULONG/DATE(_REP): non-negative INTEGER
    static Param boolean(uint32_t tag, bool v = true);
    static Param bytes(uint32_t tag, const Bytes &v);
    static Param bytes(uint32_t tag, const std::string &v);
    static Param raw_int(uint32_t tag, int64_t v);  // any INTEGER value in `i`

    // Readers (nullopt when the value is absent or of the wrong form).
    std::optional<uint32_t> as_u32() const;  // low 32 bits of a value of at most 4 magnitude bytes
    std::optional<uint64_t> as_u64() const;  // non-negative, at most 8 magnitude bytes
    std::optional<int64_t> as_i64() const;
};

using ParamSet = std::vector<Param>;

// Finders over a parameter set.
const Param *find_param(const ParamSet &set, uint32_t tag, size_t index = 0);
size_t count_param(const ParamSet &set, uint32_t tag);

struct Request {
    int64_t ver = 0;
    int64_t km_ver = 0;
    int64_t cmd = 0;
    int64_t pid = 0;
    // `int0` and `long0` as DER INTEGER content bytes; use the setters.
    std::optional<Bytes> int0_der;
    std::optional<Bytes> long0_der;
    std::optional<Bytes> bin0;
    std::optional<Bytes> bin1;
    std::optional<Bytes> key;
    std::optional<ParamSet> par;
    // When set, `cmd` is written from these content bytes (e.g. 2^32+2).
    std::optional<Bytes> cmd_der;

    Request &set_int0(int64_t v);
    Request &set_long0(uint64_t v);  // non-negative INTEGER, all 64 bits
};

struct Response {
    int64_t ver = 0;
    int64_t cmd = 0;
    int64_t pid = 0;
    int64_t err = 0;
    std::optional<int64_t> int0;
    std::optional<uint64_t> long0;
    std::optional<Bytes> bin0;
    std::optional<Bytes> bin1;
    std::optional<ParamSet> par;
    bool has_log = false;
};

// DER INTEGER content bytes of a value (minimal two's complement).
Bytes der_int_content(int64_t v);
Bytes der_uint_content(uint64_t v);

// KM_INDATA DER of a request.
Bytes encode_request(const Request &req);
// The request's whole frame: make_frame(encode_request(req)), written once
// into a buffer sized beforehand.
Bytes encode_request_frame(const Request &req);
// Strict DER decoding of KM_OUTDATA; nullopt when it does not decode or has
// trailing bytes. The view form reads `len` bytes at `der`, which stay the
// caller's.
std::optional<Response> decode_response(const Bytes &der);
std::optional<Response> decode_response(const uint8_t *der, size_t len);

// Frames: u32 little-endian length, u32 zero, then the DER.
Bytes make_frame(const Bytes &der, uint32_t high_word = 0);
// The DER of an answer frame (nullopt when the frame is short, the high word
// is not zero or the length does not match).
std::optional<Bytes> frame_payload(const Bytes &frame);

// A way to deliver one request frame and get back the answer frame.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends a whole frame and returns the whole answer frame (8 bytes and the
    // length in its header; 8 zero bytes when the TA did not answer).
    virtual Bytes roundtrip(const Bytes &frame) = 0;
    // The same exchange, with the answer frame left in the transport: the
    // view (data, size) stays valid until the transport's next call. By
    // default it keeps what roundtrip returned.
    virtual std::pair<const uint8_t *, size_t> exchange(const Bytes &frame);

private:
    Bytes last_;
};

// Runs km-host as a child process, writing frames to its standard input and
// reading answer frames from its standard output. Extra environment settings
// are added to the child's environment; its standard error goes to
// `stderr_path` when given (else it is inherited).
class ProcessTransport : public Transport {
public:
    ProcessTransport(const std::string &km_host_path, const std::vector<std::pair<std::string, std::string>> &env = {},
                     const std::string &stderr_path = "");
    ~ProcessTransport() override;
    Bytes roundtrip(const Bytes &frame) override;
    // Writes raw bytes without waiting for an answer.
    void send_raw(const Bytes &bytes);
    // Reads exactly n bytes of the child's output (fewer at its end).
    Bytes read_raw(size_t n);
    // Closes the child's input and waits for it; returns its exit status
    // (or 128 + signal).
    int finish();

private:
    int pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// Calls the TA in this process. With an Invoke function: MEMREF_INPUT and
// MEMREF_OUTPUT buffers, the function receiving the input frame and a
// zero-filled output buffer of 102408 bytes to fill. With a Serve function:
// the runner has an output buffer of its own, and the function returns the
// answer frame in it (data and size, valid until its next call).
class InProcessTransport : public Transport {
public:
    using Invoke = std::function<void(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len)>;
    using Serve = std::function<std::pair<const uint8_t *, size_t>(const uint8_t *in, size_t in_len)>;
    explicit InProcessTransport(Invoke invoke) : invoke_(std::move(invoke)) {}
    explicit InProcessTransport(Serve serve) : serve_(std::move(serve)) {}
    Bytes roundtrip(const Bytes &frame) override;
    std::pair<const uint8_t *, size_t> exchange(const Bytes &frame) override;

private:
    Invoke invoke_;
    Serve serve_;
};

// A client session: numbers requests with increasing pids.
class Client {
public:
    explicit Client(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
    // Sends a request (its pid is set when 0) and decodes the answer;
    // nullopt when the TA did not answer or the answer does not decode.
    std::optional<Response> call(const Request &req);
    Transport &transport() { return *t_; }

private:
    std::shared_ptr<Transport> t_;
    int64_t next_pid_ = 1;
};

// Hex helpers for printing and tests.
std::string to_hex(const Bytes &b);
Bytes from_hex(const std::string &hex);

}  // namespace kmc
