/*
 * Converts between UUID text and the numeric fields of TEE_UUID; upper-case digits are accepted,
 * but formatting gives lower case.
 */
#include "platform/host/host_uuid.h"

#include <cctype>
#include <cstdio>

namespace host {

std::optional<TEE_UUID> parse_uuid(const std::string &text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Collects the 32 digits without dashes, so the offsets below count digits, not characters of
    // the text.
    std::string hex;
    for (size_t k = 0; k < text.size(); k++) {
        if (k == 8 || k == 13 || k == 18 || k == 23) continue;
        if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
        hex.push_back(text[k]);
    }
    // stoull cannot throw here: each slice is 2 to 8 characters already checked as hex digits.
    auto field = [&](size_t off, size_t n) { return std::stoull(hex.substr(off, n), nullptr, 16); };
    TEE_UUID u;
    u.timeLow = static_cast<uint32_t>(field(0, 8));
    u.timeMid = static_cast<uint16_t>(field(8, 4));
    u.timeHiAndVersion = static_cast<uint16_t>(field(12, 4));
    // Two digits a byte: k = 1 reads digits 18 and 19.
    for (size_t k = 0; k < 8; k++) u.clockSeqAndNode[k] = static_cast<uint8_t>(field(16 + 2 * k, 2));
    return u;
}

std::string format_uuid(const TEE_UUID &u) {
    // The text takes 32 digits, 4 dashes and the terminator, 37 bytes in all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
                  u.timeHiAndVersion, u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
                  u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6],
                  u.clockSeqAndNode[7]);
    return buf;
}

}  // namespace host
