// Parameter lists of keys to generate or import, built the same way by the
// tests and the fuzzer's seed writer. Header-only on the client library: the
// seed writer does not link the test support.
//
// Each algorithm's builder takes what call sites vary (size or curve,
// purposes, block modes or paddings) and fills in the rest; the edits below
// change the list from there. A list keeps the order its parameters were
// added in (the request's DER sorts them, but a test may compare lists).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "client/km_tags_client.h"
#include "client/kmclient.h"

namespace key_params {

// Values of one enumerated tag, in order.
using Values = std::vector<uint32_t>;

namespace detail {
// One u32 parameter of `tag` per value, appended to `set`.
inline void append(kmc::ParamSet &set, uint32_t tag, const Values &values) {
    for (uint32_t v : values) set.push_back(kmc::Param::u32(tag, v));
}
}  // namespace detail

// A kmc::ParamSet with edits that leave it as it is and return the changed
// copy, for chaining on a builder's result or on a test's base key.
class KeyParams : public kmc::ParamSet {
public:
    KeyParams() = default;
    KeyParams(std::initializer_list<kmc::Param> params) : kmc::ParamSet(params) {}

    // `p` appended, or every parameter of `params` in their order.
    [[nodiscard]] KeyParams add(const kmc::Param &p) const {
        KeyParams r = *this;
        r.push_back(p);
        return r;
    }
    [[nodiscard]] KeyParams add(const kmc::ParamSet &params) const {
        KeyParams r = *this;
        r.insert(r.end(), params.begin(), params.end());
        return r;
    }
    // KM_TAG_EXPORTABLE appended.
    [[nodiscard]] KeyParams exportable() const { return add(kmc::Param::boolean(kmc::tag::EXPORTABLE)); }
    // Every parameter of p.tag replaced by `p`, at the place of the first
    // one; `p` appended when there is none.
    [[nodiscard]] KeyParams set(const kmc::Param &p) const { return replaced(p.tag, {p}); }
    // The same for an enumerated or integer tag, with one parameter per value
    // (none when `values` is empty).
    [[nodiscard]] KeyParams set(uint32_t tag, const Values &values) const {
        kmc::ParamSet ps;
        detail::append(ps, tag, values);
        return replaced(tag, ps);
    }
    // Every parameter of each of `tags` removed.
    [[nodiscard]] KeyParams without(std::initializer_list<uint32_t> tags) const {
        KeyParams r;
        for (const kmc::Param &p : *this)
            if (std::find(tags.begin(), tags.end(), p.tag) == tags.end()) r.push_back(p);
        return r;
    }

private:
    KeyParams replaced(uint32_t tag, const kmc::ParamSet &ps) const {
        KeyParams r;
        bool placed = false;
        for (const kmc::Param &p : *this) {
            if (p.tag != tag) {
                r.push_back(p);
            } else if (!placed) {
                r.insert(r.end(), ps.begin(), ps.end());
                placed = true;
            }
        }
        if (!placed) r.insert(r.end(), ps.begin(), ps.end());
        return r;
    }
};

// An AES key's list, in this order: ALGORITHM AES, KEY_SIZE `bits` (none
// when 0, as an import takes the size from the material), a PURPOSE per
// `purposes`, a BLOCK_MODE per `modes`, PADDING NONE, MIN_MAC_LENGTH 128
// when `modes` hold GCM, NO_AUTH_REQUIRED.
inline KeyParams aes(uint32_t bits, const Values &purposes, const Values &modes) {
    KeyParams p = {kmc::Param::u32(kmc::tag::ALGORITHM, kmc::ALG_AES)};
    if (bits != 0) p.push_back(kmc::Param::u32(kmc::tag::KEY_SIZE, bits));
    detail::append(p, kmc::tag::PURPOSE, purposes);
    detail::append(p, kmc::tag::BLOCK_MODE, modes);
    p.push_back(kmc::Param::u32(kmc::tag::PADDING, kmc::PAD_NONE));
    if (std::find(modes.begin(), modes.end(), kmc::MODE_GCM) != modes.end())
        p.push_back(kmc::Param::u32(kmc::tag::MIN_MAC_LENGTH, 128));
    p.push_back(kmc::Param::boolean(kmc::tag::NO_AUTH_REQUIRED));
    return p;
}

// An HMAC key's list, in this order: ALGORITHM HMAC, KEY_SIZE `bits` (none
// when 0), a PURPOSE per `purposes`, DIGEST SHA-256, MIN_MAC_LENGTH 128,
// NO_AUTH_REQUIRED.
inline KeyParams hmac(uint32_t bits, const Values &purposes) {
    KeyParams p = {kmc::Param::u32(kmc::tag::ALGORITHM, kmc::ALG_HMAC)};
    if (bits != 0) p.push_back(kmc::Param::u32(kmc::tag::KEY_SIZE, bits));
    detail::append(p, kmc::tag::PURPOSE, purposes);
    p.push_back(kmc::Param::u32(kmc::tag::DIGEST, kmc::DIGEST_SHA256));
    p.push_back(kmc::Param::u32(kmc::tag::MIN_MAC_LENGTH, 128));
    p.push_back(kmc::Param::boolean(kmc::tag::NO_AUTH_REQUIRED));
    return p;
}

// An EC key's list, in this order: ALGORITHM EC, EC_CURVE `curve`, a
// PURPOSE per `purposes`, DIGEST SHA-256, NO_AUTH_REQUIRED.
inline KeyParams ec(uint32_t curve, const Values &purposes) {
    KeyParams p = {kmc::Param::u32(kmc::tag::ALGORITHM, kmc::ALG_EC), kmc::Param::u32(kmc::tag::EC_CURVE, curve)};
    detail::append(p, kmc::tag::PURPOSE, purposes);
    p.push_back(kmc::Param::u32(kmc::tag::DIGEST, kmc::DIGEST_SHA256));
    p.push_back(kmc::Param::boolean(kmc::tag::NO_AUTH_REQUIRED));
    return p;
}

// An RSA key's list, in this order: ALGORITHM RSA, KEY_SIZE `bits` and
// RSA_PUBLIC_EXPONENT 65537 (neither when `bits` is 0), a PURPOSE per
// `purposes`, DIGEST SHA-256, a PADDING per `paddings`, NO_AUTH_REQUIRED.
inline KeyParams rsa(uint32_t bits, const Values &purposes, const Values &paddings) {
    KeyParams p = {kmc::Param::u32(kmc::tag::ALGORITHM, kmc::ALG_RSA)};
    if (bits != 0) {
        p.push_back(kmc::Param::u32(kmc::tag::KEY_SIZE, bits));
        p.push_back(kmc::Param::u64(kmc::tag::RSA_PUBLIC_EXPONENT, 65537));
    }
    detail::append(p, kmc::tag::PURPOSE, purposes);
    p.push_back(kmc::Param::u32(kmc::tag::DIGEST, kmc::DIGEST_SHA256));
    detail::append(p, kmc::tag::PADDING, paddings);
    p.push_back(kmc::Param::boolean(kmc::tag::NO_AUTH_REQUIRED));
    return p;
}

}  // namespace key_params
