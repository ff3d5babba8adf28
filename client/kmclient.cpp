/*
 * Turns requests into DER, carries them in frames to a key service, and parses the answers. A
 * frame is an 8-byte header, a little-endian payload length and a high word that is zero in normal
 * use, followed by the DER. Client::call encodes the request behind space kept for the header,
 * passes the frame to a transport, checks the answer's header and decodes its body. One transport
 * talks to a child process over two pipes, the other calls a function in the same process.
 * Malformed answers come back as an empty optional, while failures to start or write to the child
 * throw.
 */
#include "client/kmclient.h"

#include <openssl/bytestring.h>
#include <openssl/mem.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kmc {
namespace {

// Bounds the payload alone; the 8 header bytes come on top, hence the larger output buffer.
constexpr size_t kFrameMax = 102400;
constexpr size_t kOutBufSize = kFrameMax + 8;

// Reads an INTEGER's content bytes (a view into the input).
bool get_int_view(CBS *cbs, CBS *content) {
    // The validity check refuses empty content and non-minimal forms such as 00 01, so a value has
    // one accepted encoding.
    return CBS_get_asn1(cbs, content, CBS_ASN1_INTEGER) && CBS_is_valid_asn1_integer(content, nullptr);
}

bool get_int_content(CBS *cbs, Bytes *out) {
    CBS c;
    if (!get_int_view(cbs, &c)) return false;
    out->assign(CBS_data(&c), CBS_data(&c) + CBS_len(&c));
    return true;
}

// Starts from all ones for a negative number so that the sign extends: ff 7f goes from -1 to -1 to
// -129. The shift is done unsigned because shifting a negative signed value left is not defined in
// older C++ standards.
std::optional<int64_t> content_to_i64(const uint8_t *c, size_t len) {
    if (len == 0 || len > 8) return std::nullopt;
    int64_t v = (c[0] & 0x80) ? -1 : 0;
    for (size_t k = 0; k < len; k++) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | c[k]);
    return v;
}

std::optional<int64_t> content_to_i64(const Bytes &c) { return content_to_i64(c.data(), c.size()); }

// An INTEGER of at most 8 content bytes, read as a signed value.
bool get_i64(CBS *cbs, int64_t *out) {
    // An unsigned value of 2^63 or more takes nine content bytes and is refused here.
    CBS c;
    if (!get_int_view(cbs, &c)) return false;
    auto v = content_to_i64(CBS_data(&c), CBS_len(&c));
    if (!v) return false;
    *out = *v;
    return true;
}

// Magnitude bytes of a DER integer content (sign byte dropped), and its sign.
void magnitude(const Bytes &c, Bytes *mag, bool *negative) {
    *negative = !c.empty() && (c[0] & 0x80);
    // Leading zeros go, so 00 80 gives 80, and zero gives an empty magnitude.
    if (!*negative) {
        size_t k = 0;
        while (k < c.size() && c[k] == 0) k++;
        mag->assign(c.begin() + static_cast<long>(k), c.end());
        return;
    }
    // Two's complement negation to get the magnitude.
    Bytes t(c);
    for (auto &b : t) b = static_cast<uint8_t>(~b);
    // Adds one from the last byte, carrying on only while a byte wraps to 0. For -256, ff 00
    // inverts to 00 ff and becomes 01 00. The inverted first byte has its top bit clear, so the
    // carry cannot run off the front.
    for (size_t k = t.size(); k-- > 0;) {
        if (++t[k] != 0) break;
    }
    size_t k = 0;
    while (k < t.size() && t[k] == 0) k++;
    mag->assign(t.begin() + static_cast<long>(k), t.end());
}

// An absent field is a success with *present false; failure means broken DER. Callers must test
// both results before they touch inner.
bool get_optional_explicit(CBS *cbs, unsigned tag_no, CBS *inner, bool *present) {
    int p = 0;
    if (!CBS_get_optional_asn1(cbs, inner, &p, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | tag_no)) return false;
    *present = p != 0;
    return true;
}

// Reads one SEQUENCE of a tag, then [0] integer and [1] octets, both optional but in that order.
// On failure *out may be partly filled, so the caller drops it.
bool parse_param(CBS *cbs, Param *out) {
    CBS seq;
    if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE)) return false;
    int64_t t;
    if (!get_i64(&seq, &t)) return false;
    // Keeping the low 32 bits makes both spellings of a high tag equal: 90 00 02 59 (negative) and
    // 00 90 00 02 59 each give 0x90000259.
    out->tag = static_cast<uint32_t>(t);
    CBS inner;
    bool present;
    if (!get_optional_explicit(&seq, 0, &inner, &present)) return false;
    if (present) {
        // The wrapper must hold exactly one element, so leftover bytes inside it are an error too.
        if (!get_int_content(&inner, &out->i_der.emplace()) || CBS_len(&inner) != 0) return false;
    }
    if (!get_optional_explicit(&seq, 1, &inner, &present)) return false;
    if (present) {
        CBS os;
        if (!CBS_get_asn1(&inner, &os, CBS_ASN1_OCTETSTRING) || CBS_len(&inner) != 0) return false;
        out->b = Bytes(CBS_data(&os), CBS_data(&os) + CBS_len(&os));
    }
    return CBS_len(&seq) == 0;
}

}  // namespace

// Shortest two's complement content, at least one byte: 0 gives 00, 128 gives 00 80, -128 gives
// 80.
Bytes der_int_content(int64_t v) {
    Bytes out;
    for (int k = 7; k >= 0; k--) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
    // Drop redundant leading bytes.
    while (out.size() > 1 && ((out[0] == 0x00 && !(out[1] & 0x80)) || (out[0] == 0xff && (out[1] & 0x80))))
        out.erase(out.begin());
    return out;
}

Bytes der_uint_content(uint64_t v) {
    Bytes out;
    for (int k = 7; k >= 0; k--) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    while (out.size() > 1 && out[0] == 0 && !(out[1] & 0x80)) out.erase(out.begin());
    // Trimming stops before a byte with its top bit set, so this applies only to values from 2^63
    // up. They get a ninth byte, 00, to stay positive.
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    return out;
}

Param Param::u32(uint32_t tag, uint32_t v) {
    Param p;
    p.tag = tag;
    // The value goes out as signed 32-bit: 0xffffffff becomes the single byte ff. as_u32 undoes
    // this, but as_u64 refuses it as negative.
    p.i_der = der_int_content(static_cast<int32_t>(v));
    return p;
}

Param Param::u64(uint32_t tag, uint64_t v) {
    Param p;
    p.tag = tag;
    p.i_der = der_uint_content(v);
    return p;
}

Param Param::boolean(uint32_t tag, bool v) {
    Param p;
    p.tag = tag;
    p.i_der = der_int_content(v ? 1 : 0);
    return p;
}

Param Param::bytes(uint32_t tag, const Bytes &v) {
    Param p;
    p.tag = tag;
    p.b = v;
    return p;
}

Param Param::bytes(uint32_t tag, const std::string &v) { return bytes(tag, Bytes(v.begin(), v.end())); }

Param Param::raw_int(uint32_t tag, int64_t v) {
    Param p;
    p.tag = tag;
    p.i_der = der_int_content(v);
    return p;
}

// Accepts the signed and the unsigned spelling of a 32-bit value: ff and 00 ff ff ff ff both give
// 0xffffffff. The size test is on the magnitude, so the sign byte does not count against the four.
std::optional<uint32_t> Param::as_u32() const {
    if (!i_der) return std::nullopt;
    Bytes mag;
    bool neg;
    magnitude(*i_der, &mag, &neg);
    if (mag.size() > 4) return std::nullopt;
    auto v = content_to_i64(*i_der);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> Param::as_u64() const {
    // Negative content is refused rather than wrapped to a huge number.
    if (!i_der || i_der->empty() || ((*i_der)[0] & 0x80)) return std::nullopt;
    Bytes mag;
    bool neg;
    magnitude(*i_der, &mag, &neg);
    if (mag.size() > 8) return std::nullopt;
    uint64_t v = 0;
    for (uint8_t b : mag) v = (v << 8) | b;
    return v;
}

std::optional<int64_t> Param::as_i64() const {
    if (!i_der) return std::nullopt;
    return content_to_i64(*i_der);
}

// index is zero-based and counts only parameters with this tag, so index 1 is the second match.
// The pointer refers into set and lasts only while set is unchanged.
const Param *find_param(const ParamSet &set, uint32_t tag, size_t index) {
    for (const auto &p : set) {
        if (p.tag == tag) {
            if (index == 0) return &p;
            index--;
        }
    }
    return nullptr;
}

size_t count_param(const ParamSet &set, uint32_t tag) {
    size_t n = 0;
    for (const auto &p : set) n += p.tag == tag;
    return n;
}

// Stores signed content, while set_long0 stores unsigned; the decoder makes the same split for the
// two response fields.
Request &Request::set_int0(int64_t v) {
    int0_der = der_int_content(v);
    return *this;
}

Request &Request::set_long0(uint64_t v) {
    long0_der = der_uint_content(v);
    return *this;
}

namespace {

// DER written into a buffer sized beforehand: every length is known before
// its header is written, so each payload is copied once.
size_t len_of_len(size_t n) { return n < 0x80 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : n <= 0xffffff ? 4 : 5; }
size_t tlv_size(size_t content) { return 1 + len_of_len(content) + content; }

// Appends to a buffer reserved beforehand (no zero-fill of what is then
// overwritten).
struct DerWriter {
    Bytes *out;
    void header(uint8_t tag, size_t len) {
        out->push_back(tag);
        size_t n = len_of_len(len);
        if (n == 1) {
            out->push_back(static_cast<uint8_t>(len));
            return;
        }
        // Long form: the first byte counts the length bytes that follow, highest first. A length
        // of 300 is written 82 01 2c.
        out->push_back(static_cast<uint8_t>(0x80 | (n - 1)));
        for (size_t k = n - 1; k-- > 0;) out->push_back(static_cast<uint8_t>(len >> (8 * k)));
    }
    void bytes(const uint8_t *d, size_t n) { out->insert(out->end(), d, d + n); }
};

constexpr uint8_t kInteger = 0x02, kOctets = 0x04, kSequence = 0x30, kSet = 0x31, kExplicit = 0xa0;

// [n] EXPLICIT around one element of `inner` content bytes.
size_t explicit_size(size_t inner) { return tlv_size(tlv_size(inner)); }

// Content bytes of a small INTEGER (minimal two's complement), without a
// heap buffer.
struct IntContent {
    uint8_t b[8];
    size_t start = 0;
    explicit IntContent(int64_t v) {
        uint64_t u = static_cast<uint64_t>(v);
        for (int k = 0; k < 8; k++) b[k] = static_cast<uint8_t>(u >> (8 * (7 - k)));
        // Stopping at 7 leaves at least one byte, so zero is still encoded as 00.
        while (start < 7 &&
               ((b[start] == 0x00 && !(b[start + 1] & 0x80)) || (b[start] == 0xff && (b[start + 1] & 0x80))))
            start++;
    }
    const uint8_t *data() const { return b + start; }
    size_t size() const { return 8 - start; }
};

// A byte view of either kind of integer content.
struct View {
    const uint8_t *data;
    size_t size;
};

View view_of(const Bytes &b) { return {b.data(), b.size()}; }
View view_of(const IntContent &c) { return {c.data(), c.size()}; }

void put_tlv(DerWriter &w, uint8_t tag, View v) {
    w.header(tag, v.size);
    w.bytes(v.data, v.size);
}

void put_explicit(DerWriter &w, unsigned tag_no, uint8_t inner_tag, View v) {
    // The outer length covers the whole inner element, header included. Four octets under [2] give
    // a2 06 04 04 and then the data. OR-ing in the number works only below 31, where DER uses a
    // one-byte tag.
    w.header(static_cast<uint8_t>(kExplicit | tag_no), tlv_size(v.size));
    put_tlv(w, inner_tag, v);
}

// The parameter set: each KM_PARAM encoded once into one scratch buffer, then
// the elements in DER order (sorted by encoding; of two encodings one is a
// prefix of the other only when they are equal).
class ParamSetWriter {
public:
    // Works in two passes, first measuring every body and then writing, because each header needs
    // its length up front. Both passes must choose the same fields and the same tag source, or the
    // lengths would not match the content.
    explicit ParamSetWriter(const ParamSet &set) {
        std::vector<IntContent> tags;
        tags.reserve(set.size());
        size_t total = 0;
        std::vector<size_t> bodies;
        bodies.reserve(set.size());
        for (const Param &p : set) {
            tags.emplace_back(static_cast<int32_t>(p.tag));
            // tag_der, when set, replaces the encoding of the numeric tag, so a caller can send
            // any tag content.
            View tag = p.tag_der ? view_of(*p.tag_der) : view_of(tags.back());
            size_t body = tlv_size(tag.size) + (p.i_der ? explicit_size(p.i_der->size()) : 0) +
                          (p.b ? explicit_size(p.b->size()) : 0);
            bodies.push_back(body);
            total += tlv_size(body);
        }
        scratch_.reserve(total);
        elements_.reserve(set.size());
        DerWriter w{&scratch_};
        for (size_t k = 0; k < set.size(); k++) {
            const Param &p = set[k];
            // Elements are kept as offset and length, so sorting moves small records and not the
            // encodings.
            size_t at = scratch_.size();
            w.header(kSequence, bodies[k]);
            put_tlv(w, kInteger, p.tag_der ? view_of(*p.tag_der) : view_of(tags[k]));
            if (p.i_der) put_explicit(w, 0, kInteger, view_of(*p.i_der));
            if (p.b) put_explicit(w, 1, kOctets, view_of(*p.b));
            elements_.push_back({at, scratch_.size() - at});
        }
        const uint8_t *base = scratch_.data();
        std::sort(elements_.begin(), elements_.end(), [base](const Span &a, const Span &b) {
            // Compares bytes as unsigned. All elements start with 30, so the length byte usually
            // decides: a body of 8 bytes sorts before one of 10. Equal duplicates are both kept.
            size_t n = std::min(a.len, b.len);
            int c = n == 0 ? 0 : std::memcmp(base + a.at, base + b.at, n);
            return c != 0 ? c < 0 : a.len < b.len;
        });
    }
    size_t size() const { return scratch_.size(); }
    void write(DerWriter &w) const {
        for (const Span &e : elements_) w.bytes(scratch_.data() + e.at, e.len);
    }

private:
    struct Span {
        size_t at, len;
    };
    Bytes scratch_;
    std::vector<Span> elements_;
};

// KM_INDATA of `req` with `pid`, behind `head` reserved bytes.
Bytes encode_with(const Request &req, int64_t pid, size_t head) {
    const IntContent ver(req.ver), km_ver(req.km_ver), cmd(req.cmd), pid_c(pid);
    const View heads[] = {view_of(ver), view_of(km_ver), req.cmd_der ? view_of(*req.cmd_der) : view_of(cmd),
                          view_of(pid_c)};
    const std::optional<Bytes> *ints[] = {&req.int0_der, &req.long0_der};
    const std::optional<Bytes> *octets[] = {&req.bin0, &req.bin1, &req.key};
    std::optional<ParamSetWriter> par;
    // A set that is present but empty is still sent, as a8 02 31 00; only an unset par leaves the
    // field out.
    if (req.par) par.emplace(*req.par);
    size_t body = 0;
    for (const View &h : heads) body += tlv_size(h.size);
    for (const auto *v : ints)
        if (*v) body += explicit_size((*v)->size());
    for (const auto *v : octets)
        if (*v) body += explicit_size((*v)->size());
    if (par) body += explicit_size(par->size());
    Bytes out;
    out.reserve(head + tlv_size(body));
    out.resize(head);
    DerWriter w{&out};
    w.header(kSequence, body);
    for (const View &h : heads) put_tlv(w, kInteger, h);
    for (unsigned k = 0; k < 2; k++)
        if (*ints[k]) put_explicit(w, k, kInteger, view_of(**ints[k]));
    // bin0, bin1 and key take tags [2], [3] and [4]; the parameter set follows under [8], so the
    // tags rise as written.
    for (unsigned k = 0; k < 3; k++)
        if (*octets[k]) put_explicit(w, 2 + k, kOctets, view_of(**octets[k]));
    if (par) {
        w.header(static_cast<uint8_t>(kExplicit | 8), tlv_size(par->size()));
        w.header(kSet, par->size());
        par->write(w);
    }
    return out;
}

// Lowest byte first: a length of 300 gives 2c 01 00 00.
void put_frame_header(uint8_t *f, uint32_t len, uint32_t high_word) {
    for (int k = 0; k < 4; k++) {
        f[k] = static_cast<uint8_t>(len >> (8 * k));
        f[4 + k] = static_cast<uint8_t>(high_word >> (8 * k));
    }
}

}  // namespace

// Sends req.pid as it is, even 0; only Client::call replaces a 0 with a number of its own.
Bytes encode_request(const Request &req) { return encode_with(req, req.pid, 0); }

Bytes encode_request_frame(const Request &req) {
    Bytes f = encode_with(req, req.pid, 8);
    put_frame_header(f.data(), static_cast<uint32_t>(f.size() - 8), 0);
    return f;
}

std::optional<Response> decode_response(const Bytes &der) { return decode_response(der.data(), der.size()); }

// Strict: fields must come in tag order, and leftover bytes at any level that is parsed fail the
// whole response. The byte fields are copied, so the result does not depend on the input buffer.
std::optional<Response> decode_response(const uint8_t *der, size_t len) {
    CBS cbs, seq;
    CBS_init(&cbs, der, len);
    if (!CBS_get_asn1(&cbs, &seq, CBS_ASN1_SEQUENCE) || CBS_len(&cbs) != 0) return std::nullopt;
    Response r;
    int64_t *heads[] = {&r.ver, &r.cmd, &r.pid, &r.err};
    for (int64_t *h : heads)
        if (!get_i64(&seq, h)) return std::nullopt;
    CBS inner;
    bool present;
    if (!get_optional_explicit(&seq, 0, &inner, &present)) return std::nullopt;
    if (present) {
        int64_t v;
        if (!get_i64(&inner, &v) || CBS_len(&inner) != 0) return std::nullopt;
        r.int0 = v;
    }
    if (!get_optional_explicit(&seq, 1, &inner, &present)) return std::nullopt;
    if (present) {
        uint64_t v;
        // Read as unsigned, so a negative integer is refused here although int0 accepts one.
        if (!CBS_get_asn1_uint64(&inner, &v) || CBS_len(&inner) != 0) return std::nullopt;
        r.long0 = v;
    }
    std::optional<Bytes> *bins[] = {&r.bin0, &r.bin1};
    for (unsigned k = 0; k < 2; k++) {
        if (!get_optional_explicit(&seq, 2 + k, &inner, &present)) return std::nullopt;
        if (present) {
            CBS os;
            if (!CBS_get_asn1(&inner, &os, CBS_ASN1_OCTETSTRING) || CBS_len(&inner) != 0) return std::nullopt;
            *bins[k] = Bytes(CBS_data(&os), CBS_data(&os) + CBS_len(&os));
        }
    }
    if (!get_optional_explicit(&seq, 4, &inner, &present)) return std::nullopt;
    if (present) {
        CBS set;
        if (!CBS_get_asn1(&inner, &set, CBS_ASN1_SET) || CBS_len(&inner) != 0) return std::nullopt;
        // Parameters keep the order in which they arrived, and an empty SET gives an engaged but
        // empty par.
        ParamSet ps;
        ps.reserve(16);
        while (CBS_len(&set) > 0) {
            Param p;
            if (!parse_param(&set, &p)) return std::nullopt;
            ps.push_back(std::move(p));
        }
        r.par = std::move(ps);
    }
    int p = 0;
    if (!CBS_get_optional_asn1(&seq, &inner, &p, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 5))
        return std::nullopt;
    // Only the presence of [5] is recorded; its content is not parsed.
    r.has_log = p != 0;
    if (CBS_len(&seq) != 0) return std::nullopt;
    return r;
}

// high_word is free for the caller; frame_payload and Client::call accept only 0.
Bytes make_frame(const Bytes &der, uint32_t high_word) {
    Bytes f(8 + der.size());
    put_frame_header(f.data(), static_cast<uint32_t>(der.size()), high_word);
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!der.empty()) std::memcpy(f.data() + 8, der.data(), der.size());
    return f;
}

std::optional<Bytes> frame_payload(const Bytes &frame) {
    if (frame.size() < 8) return std::nullopt;
    uint32_t len = 0, high = 0;
    for (int k = 0; k < 4; k++) {
        len |= static_cast<uint32_t>(frame[k]) << (8 * k);
        high |= static_cast<uint32_t>(frame[4 + k]) << (8 * k);
    }
    // The length must match exactly, so both cut and overlong frames fail. Widening to size_t
    // before adding 8 avoids a 32-bit wrap.
    if (high != 0 || frame.size() != 8 + static_cast<size_t>(len)) return std::nullopt;
    return Bytes(frame.begin() + 8, frame.end());
}

// ---- ProcessTransport ----

ProcessTransport::ProcessTransport(const std::string &km_host_path,
                                   const std::vector<std::pair<std::string, std::string>> &env,
                                   const std::string &stderr_path) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    // Applies to the whole process. Without it, writing to a child that has exited would kill the
    // caller; now write fails and send_raw throws.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The pipe ends become the child's stdin and stdout, after which the original descriptors
        // are closed. A write end of stdin left open in the child would keep it from seeing end of
        // input.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        if (!stderr_path.empty()) {
            int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // If the log file cannot be opened, the child keeps the caller's stderr.
            if (fd >= 0) {
                dup2(fd, 2);
                ::close(fd);
            }
        }
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        execl(km_host_path.c_str(), km_host_path.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and finish() then reports 127.
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
}

// Waits for the child to exit, so destruction can block. After an explicit finish() pid_ is -1 and
// nothing is left to do.
ProcessTransport::~ProcessTransport() {
    if (pid_ > 0) finish();
}

// A pipe may take only part of the data, so this loops until all is written and retries when a
// signal interrupts.
void ProcessTransport::send_raw(const Bytes &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(to_child_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to km-host failed");
        off += static_cast<size_t>(n);
    }
}

namespace {

// Reads up to n bytes from fd into buf; fewer at the end of the stream.
size_t read_full(int fd, uint8_t *buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::read(fd, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        // End of stream and read errors look alike to the caller: both give a short count.
        if (r <= 0) break;
        off += static_cast<size_t>(r);
    }
    return off;
}

}  // namespace

Bytes ProcessTransport::read_raw(size_t n) {
    Bytes out(n);
    out.resize(read_full(from_child_, out.data(), n));
    return out;
}

Bytes ProcessTransport::roundtrip(const Bytes &frame) {
    send_raw(frame);
    Bytes answer = read_raw(8);
    // A short header is handed back as it is; Client::call sees fewer than 8 bytes and returns no
    // response.
    if (answer.size() != 8) return answer;
    uint32_t len = 0;
    for (int k = 0; k < 4; k++) len |= static_cast<uint32_t>(answer[k]) << (8 * k);
    // The length comes from the other side, so it is bounded before memory is sized by it. The
    // bare header returned here disagrees with its own length and is refused later.
    if (len > kFrameMax) return answer;
    // The body is read straight behind the header.
    answer.resize(8 + static_cast<size_t>(len));
    answer.resize(8 + read_full(from_child_, answer.data() + 8, len));
    return answer;
}

int ProcessTransport::finish() {
    if (pid_ <= 0) return -1;
    // Closing the child's stdin comes before the wait: a child that reads until end of input would
    // otherwise never exit.
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported as in a shell: signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// ---- Transport ----

std::pair<const uint8_t *, size_t> Transport::exchange(const Bytes &frame) {
    // The returned view points into last_, so it holds only until the next exchange on this
    // transport.
    last_ = roundtrip(frame);
    return {last_.data(), last_.size()};
}

// ---- InProcessTransport ----

Bytes InProcessTransport::roundtrip(const Bytes &frame) {
    if (serve_) {
        auto view = serve_(frame.data(), frame.size());
        return Bytes(view.first, view.first + view.second);
    }
    // The buffer starts as zeros, so a call that writes nothing reads as length 0 and yields a
    // bare 8-byte header, which Client::call refuses.
    Bytes out(kOutBufSize, 0);
    invoke_(frame.data(), frame.size(), out.data(), out.size());
    uint32_t len = 0;
    for (int k = 0; k < 4; k++) len |= static_cast<uint32_t>(out[k]) << (8 * k);
    // An oversized length also leaves just the header, so no bytes beyond the buffer are claimed.
    size_t total = 8 + (len <= kFrameMax ? len : 0);
    out.resize(total);
    return out;
}

std::pair<const uint8_t *, size_t> InProcessTransport::exchange(const Bytes &frame) {
    // Passes on the view from serve_ without the copy that roundtrip makes.
    if (serve_) return serve_(frame.data(), frame.size());
    return Transport::exchange(frame);
}

// ---- Client ----

std::optional<Response> Client::call(const Request &req) {
    // A pid of 0 asks for the next number from the counter; an explicit pid is used as given and
    // leaves the counter alone.
    int64_t pid = req.pid != 0 ? req.pid : next_pid_++;
    Bytes frame = encode_with(req, pid, 8);
    put_frame_header(frame.data(), static_cast<uint32_t>(frame.size() - 8), 0);
    auto answer = t_->exchange(frame);
    // An answer frame: the header with a zero high word, then exactly its DER.
    const uint8_t *f = answer.first;
    if (answer.second < 8) return std::nullopt;
    uint32_t len = 0, high = 0;
    for (int k = 0; k < 4; k++) {
        len |= static_cast<uint32_t>(f[k]) << (8 * k);
        high |= static_cast<uint32_t>(f[4 + k]) << (8 * k);
    }
    // Empty payloads are refused here, although frame_payload accepts them.
    if (high != 0 || answer.second != 8 + static_cast<size_t>(len) || len == 0) return std::nullopt;
    // Decoding copies what it keeps, so the response stays valid when the transport reuses its
    // buffer.
    return decode_response(f + 8, len);
}

std::string to_hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Characters that are not hex digits are skipped, so "0a:1B" gives 0a 1b. The 0 of a "0x" prefix
// counts as a digit, and a last unpaired digit is dropped.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace kmc
