// Accessor rules checked at operation begin, and the text matcher behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "attest/km_pluv.h"
#include "core/km_tags.h"
#include "core/km_types.h"
#include "client/kmcommands.h"
#include "tests/support/key_params.h"
#include "tests/support/ta_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// A view into the string, not a copy, so it is good only as long as the string. A temporary passed
// directly in a call lives until that call has returned. The bytes are used with an explicit
// length and no terminator is relied on.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
uint32_t len32(const std::string &s) { return static_cast<uint32_t>(s.size()); }

using testing_ta::TagSet;

}  // namespace

// The whole check through km_validate_PLUV_reqs: codes and log lines.
TEST(AccessorRules, ValidateTable) {
    // kPlain sets neither flag, kEnforced sets KM_TAG_PLUV_ENFORCED, and kPrivileged sets that one
    // and the privileged flag as well.
    enum Key { kPlain, kEnforced, kPrivileged };
    struct Case {
        Key key;
        // No value means the tag is left out, while an empty string means it is present with no
        // bytes. The table expects both to behave as length 0.
        std::optional<std::string> patterns;    // key's KM_TAG_PLUV_ACCESSOR_IDS
        std::optional<std::string> candidates;  // begin's KM_TAG_PLUV_ACCESSOR_IDS
        int result;
        const char *line;  // a line expected on the console, or null for none at all
    };
    // The length is given explicitly because construction from a plain literal would stop at the
    // embedded zero and lose the case being tested.
    const std::string nul_cand("ab\0c", 4);
    // clang-format off
    const Case cases[] = {
        {kPlain, std::string("user_app"), std::string("other*"), 0, nullptr},
        {kPlain, std::nullopt, std::string("x"), 0, nullptr},
        {kPrivileged, std::string("user_app"), std::nullopt, 0,
         "keymaster [WRN] (km_validate_PLUV_reqs:"},
        {kPrivileged, std::string("user_app"), std::string("u*"), 0, "privileged access permitted\n"},
        {kEnforced, std::nullopt, std::nullopt, 0, nullptr},
        {kEnforced, std::string(""), std::string(""), 0, nullptr},
        {kEnforced, std::nullopt, std::string("user_app"), -30,
         "keymaster [ERR] (validate_accessor:"},
        {kEnforced, std::nullopt, std::string("user_app"), -30,
         "Failed to validate accessor. provlen = 8, acclen = 0\n"},
        {kEnforced, std::string("user_app"), std::nullopt, -30,
         "Failed to validate accessor. provlen = 0, acclen = 8\n"},
        {kEnforced, std::string("ab"), std::string(""), -30, "Failed to validate accessor. provlen = 0, acclen = 2\n"},
        {kEnforced, std::string(""), std::string("abc"), -30, "Failed to validate accessor. provlen = 3, acclen = 0\n"},
        {kEnforced, std::string("*"), std::string("user_app"), 0, nullptr},
        {kEnforced, std::string("user_app"), std::string("user_app"), 0, nullptr},
        {kEnforced, std::string("user_app"), std::string("User_app"), -30, "Token does not match\n"},
        {kEnforced, std::string("user_app"), std::string("User_app"), -30, "keymaster [ERR] (validate_accessor:"},
        {kEnforced, std::string("user_app"), std::string("user_app2"), -30, "Token does not match\n"},
        {kEnforced, std::string("user_app"), std::string("user_ap"), -30, "Token does not match\n"},
        {kEnforced, std::string("*_app"), std::string("user_app"), 0, nullptr},
        {kEnforced, std::string("*_app"), std::string("a_b_app"), -30, "Token does not match\n"},
        {kEnforced, std::string("*_*"), std::string("a_b"), 0, nullptr},
        {kEnforced, std::string("*_*"), std::string("ab_"), 0, nullptr},
        {kEnforced, std::string("*_*"), std::string("_"), 0, nullptr},
        {kEnforced, std::string("*_*"), std::string("ab"), -30, "Token does not match\n"},
        {kEnforced, std::string("a*_"), std::string("ab_"), 0, nullptr},
        {kEnforced, std::string("a*_"), std::string("ab_c"), -30, "Token does not match\n"},
        {kEnforced, std::string("user_*"), std::string("user_anything"), 0, nullptr},
        {kEnforced, std::string("user_*"), std::string("user_"), 0, nullptr},
        {kEnforced, std::string("*#x"), std::string("ab#x"), 0, nullptr},
        {kEnforced, std::string("*#x"), std::string("abx"), -30, "Token does not match\n"},
        {kEnforced, std::string("*x"), std::string("ax"), -30, "Token does not match\n"},
        {kEnforced, std::string("u[1..5]_app"), std::string("u3_app"), 0, nullptr},
        {kEnforced, std::string("u[1..5]_app"), std::string("u005_app"), 0, nullptr},
        {kEnforced, std::string("u[1..5]_app"), std::string("u7_app"), -30, "Token does not match\n"},
        {kEnforced, std::string("u[1..5]_app"), std::string("u12_app"), -30, "Token does not match\n"},
        {kEnforced, std::string("u[1..5]_app"), std::string("u_app"), -30, "Token does not match\n"},
        {kEnforced, std::string("u[..5]"), std::string("u0"), 0, nullptr},
        {kEnforced, std::string("u[5..]"), std::string("u4294967295"), 0, nullptr},
        {kEnforced, std::string("u[1-5]"), std::string("u3"), -30, "Token does not match\n"},
        {kEnforced, std::string("a,,b"), std::string("b"), 0, nullptr},
        {kEnforced, std::string(",a"), std::string("a"), 0, nullptr},
        {kEnforced, std::string("a,b"), std::string("x,b"), 0, nullptr},
        {kEnforced, std::string("a,b"), std::string("x,,y,"), -30, "Token does not match\n"},
        {kEnforced, std::string("a"), std::string("a,"), 0, nullptr},
        {kEnforced, std::string("a,"), std::string(","), -30, "Token does not match\n"},
        {kEnforced, std::string("*"), std::string("u*"), -30, "Failed to validate accessor. provlen = 2, acclen = 1\n"},
        {kEnforced, std::string("*"), std::string("u[1]"), -30,
         "Failed to validate accessor. provlen = 4, acclen = 1\n"},
        {kEnforced, std::string("*"), std::string("u]"), -30, "Failed to validate accessor. provlen = 2, acclen = 1\n"},
        {kEnforced, std::string("*"), nul_cand, -30, "Failed to validate accessor. provlen = 4, acclen = 1\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Keeps an absent tag and an empty one apart in failure messages.
        std::string name = std::string("patterns=") + (c.patterns ? "'" + *c.patterns + "'" : "absent") +
                           " candidates=" + (c.candidates ? "'" + *c.candidates + "'" : "absent");
        TagSet key, begin;
        if (c.key != kPlain) key.flag(KM_TAG_PLUV_ENFORCED);
        if (c.key == kPrivileged) key.flag(KM_TAG_PLUV_PRIVILEGED_ACCESS);
        if (c.patterns) key.text(KM_TAG_PLUV_ACCESSOR_IDS, *c.patterns);
        if (c.candidates) begin.text(KM_TAG_PLUV_ACCESSOR_IDS, *c.candidates);
        // Earlier output is dropped right before the call, since the checks below count every line
        // on the console.
        testing_ta::take_console();
        EXPECT_EQ(km_validate_PLUV_reqs(key.get(), begin.get()), c.result) << name;
        Lines lines = testing_ta::take_console();
        if (c.line == nullptr) {
            // Success without privileged access has to be silent. The message looks at lines[0]
            // only if there is one, as indexing an empty vector is undefined.
            EXPECT_TRUE(lines.empty()) << name << ": " << (lines.empty() ? "" : lines[0]);
        } else {
            // Exactly one line in total, so a refusal that logged a second reason would fail even
            // if the expected text were there.
            EXPECT_EQ(lines.size(), 1u) << name;
            EXPECT_EQ(testing_ta::console_count(lines, c.line), 1u) << name << ": " << (lines.empty() ? "" : lines[0]);
        }
    }
}

// Presence decides for the BOOL tags; unreadable values and duplicates.
TEST(AccessorRules, TagValuesAndReadErrors) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // They use raw() to store shapes that flag() and text() are not used for, such as an
        // integer under a text tag.
        void (*build)(TagSet &key, TagSet &begin);
        int result;
        const char *line;
    };
    // The two flags treat bad values differently. An enforced flag that is stored as 2 or appears
    // twice ends the check with -1000. A privileged flag with an unreadable value is merely
    // ignored, so the ordinary comparison still runs and refuses "b" against "a". Errors therefore
    // never widen access. The misspelt log text has to stay as it is to match.
    const Case cases[] = {
        {"enforced stored as 0 still applies",
         [](TagSet &k, TagSet &b) {
             // The stored value 0 does not switch the rule off: the tag is present, so "b" is
             // still compared with "a" and refused.
             k.raw(KM_TAG_PLUV_ENFORCED, 0u, std::nullopt);
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             b.text(KM_TAG_PLUV_ACCESSOR_IDS, "b");
         },
         -30, "Token does not match\n"},
        {"enforced without a value applies",
         [](TagSet &k, TagSet &b) {
             // Neither an integer nor any text, only the tag itself, and that still counts as set.
             k.raw(KM_TAG_PLUV_ENFORCED, std::nullopt, std::string(""));
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             b.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
         },
         0, nullptr},
        {"enforced stored as 2", [](TagSet &k, TagSet &) { k.raw(KM_TAG_PLUV_ENFORCED, 2u, std::nullopt); }, -1000,
         "(km_validate_PLUV_reqs:"},
        {"enforced twice",
         [](TagSet &k, TagSet &) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             k.raw(KM_TAG_PLUV_ENFORCED, 1u, std::nullopt);
         },
         -1000, "Failed to get tag\n"},
        {"privileged stored as 0 still lets through",
         [](TagSet &k, TagSet &b) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             // The same presence rule works in the permissive direction here: a stored 0 grants
             // privileged access although "b" does not match "a".
             k.raw(KM_TAG_PLUV_PRIVILEGED_ACCESS, 0u, std::nullopt);
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             b.text(KM_TAG_PLUV_ACCESSOR_IDS, "b");
         },
         0, "privileged access permitted\n"},
        {"unreadable privileged counts as absent",
         [](TagSet &k, TagSet &b) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             k.raw(KM_TAG_PLUV_PRIVILEGED_ACCESS, 5u, std::nullopt);
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             b.text(KM_TAG_PLUV_ACCESSOR_IDS, "b");
         },
         -30, "Token does not match\n"},
        {"key accessor ids twice",
         [](TagSet &k, TagSet &b) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             k.raw(KM_TAG_PLUV_ACCESSOR_IDS, std::nullopt, std::string("a"));
             k.raw(KM_TAG_PLUV_ACCESSOR_IDS, std::nullopt, std::string("b"));
             b.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
         },
         -1000, "Faield to get tags\n"},
        {"begin accessor ids twice",
         [](TagSet &k, TagSet &b) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             // Both entries hold the same text, so the refusal is for the repetition itself and
             // not for a conflict between values.
             b.raw(KM_TAG_PLUV_ACCESSOR_IDS, std::nullopt, std::string("a"));
             b.raw(KM_TAG_PLUV_ACCESSOR_IDS, std::nullopt, std::string("a"));
         },
         -1000, "Faield to get tags\n"},
        {"begin accessor ids without bytes",
         [](TagSet &k, TagSet &b) {
             k.flag(KM_TAG_PLUV_ENFORCED);
             k.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
             // An integer under a tag that should hold bytes is a read error with -1000, not an
             // empty candidate list, which would have given -30.
             b.raw(KM_TAG_PLUV_ACCESSOR_IDS, 1u, std::nullopt);
         },
         -1000, "Faield to get tags\n"},
    };
    for (const auto &c : cases) {
        TagSet key, begin;
        c.build(key, begin);
        testing_ta::take_console();
        EXPECT_EQ(km_validate_PLUV_reqs(key.get(), begin.get()), c.result) << c.name;
        Lines lines = testing_ta::take_console();
        if (c.line == nullptr)
            EXPECT_TRUE(lines.empty()) << c.name;
        else
            EXPECT_EQ(testing_ta::console_count(lines, c.line), 1u) << c.name;
    }
    // Null sets read as empty ones.
    EXPECT_EQ(km_validate_PLUV_reqs(nullptr, nullptr), 0);
    TagSet key;
    key.flag(KM_TAG_PLUV_ENFORCED);
    key.text(KM_TAG_PLUV_ACCESSOR_IDS, "a");
    // The missing begin set counts as having no candidates, so a key with rules refuses it just as
    // it does an absent tag.
    EXPECT_EQ(km_validate_PLUV_reqs(key.get(), nullptr), -30);
}

// One candidate against pattern lists: ranges at the 32-bit limits, malformed
// brackets, stars and empty items.
TEST(AccessorRules, MatcherCases) {
    // A star takes text up to the first "_" or "#" that follows it in the pattern, or everything
    // if it comes last; before any other character it matches nothing. It does not try again
    // further on: "*_app" against "a_b_app" in the table above takes "a", passes the "_", then
    // meets "b" where "a" is needed and fails.
    struct Case {
        const char *patterns;
        const char *candidate;
        int match;
    };
    // Range limits and candidate numbers are 32-bit unsigned values. 4294967295 is accepted on
    // either side, while 4294967296 makes the match fail and does not wrap to 0. An open lower end
    // means 0 and an open upper end means the maximum, so "[..]" takes any number that fits. The
    // value counts and not the digits, so twenty zeros lie within "[0..0]". A bracket that is not
    // exactly two optional numbers around ".." matches nothing.
    const Case cases[] = {
        {"[4294967295..]", "4294967295", 1},
        {"[..4294967295]", "4294967295", 1},
        {"[..4294967295]", "4294967296", 0},  // candidate number too big
        {"[..]", "99999999999", 0},
        {"[..4294967296]", "1", 0},  // pattern number too big
        {"[4294967296..]", "4294967295", 0},
        {"[0..0]", "00000000000000000000", 1},  // leading zeros keep the value
        {"[..]", "0", 1},
        {"[5..1]", "3", 0},
        {"[1..5", "3", 0},
        {"[1..5x]", "3", 0},
        {"[1...5]", "3", 0},
        {"[1.5]", "3", 0},
        {"[ 1..5]", "3", 0},
        {"[1..5]", "3x", 0},
        {"[1..5]x", "3x", 1},
        {"x[1..5]", "x", 0},
        {"x[1..5]", "x+3", 0},
        {"[1..5][1..5]", "33", 0},  // the first run takes every digit
        {"a[0..9]_[0..9]", "a1_2", 1},
        {"*", "anything", 1},
        {"**", "a", 0},
        {"*_", "abc", 0},
        {"*#", "a#", 1},
        {"*#*#", "a#b#", 1},
        {"*_", "", 0},  // an empty candidate matches nothing
        {"*", "", 0},
        {"", "a", 0},
        {",", "a", 0},
        {",,", "a", 0},
        {",,a,", "a", 1},
        {"b,,a", "a", 1},
        {"a ", "a", 0},  // blanks are kept
        {"ab", "a", 0},
        {"a", "ab", 0},
    };
    for (const auto &c : cases) {
        // Named strings keep the bytes alive for the call and for the message printed on a
        // failure.
        std::string p = c.patterns, cand = c.candidate;
        EXPECT_EQ(km_match_pattern_list(u8(p), len32(p), u8(cand), len32(cand)), c.match)
            << "'" << p << "' vs '" << cand << "'";
    }

    // The candidate list: order, empty items, an empty list.
    std::string pats = "x*,b";
    // The candidate list is split at commas and its empty items are skipped, which leaves "b" to
    // match the second pattern.
    EXPECT_EQ(km_match_token_list(u8(pats), len32(pats), u8(std::string(",,b,")), 4), 1);
    EXPECT_EQ(km_match_token_list(u8(pats), len32(pats), u8(std::string(",,")), 2), 0);
    // A null pointer is acceptable as long as its length is 0.
    EXPECT_EQ(km_match_token_list(u8(pats), len32(pats), nullptr, 0), 0);
    // The pattern buffer still holds text, but with length 0 it counts as an empty list, and an
    // empty list matches nothing.
    EXPECT_EQ(km_match_token_list(u8(pats), 0, u8(std::string("b")), 1), 0);
}

TEST(AccessorRules, WildcardBytes) {
    EXPECT_EQ(km_has_wildcards(nullptr, 0), 0);
    EXPECT_EQ(km_has_wildcards(u8(std::string("*")), 0), 0);
    // "#", "," and "." have a role in patterns or lists, yet they are not wildcard bytes and may
    // appear in a candidate.
    EXPECT_EQ(km_has_wildcards(u8(std::string("user_app#1,x.y")), 14), 0);
    // A zero byte is treated like the pattern characters. The string is built by appending, which
    // keeps the zero inside it at its full length of 4.
    for (char w : {'*', '[', ']', '\0'}) {
        std::string s = std::string("ab") + w + "c";
        EXPECT_EQ(km_has_wildcards(u8(s), len32(s)), 1) << static_cast<int>(w);
    }
    // Only the given length is looked at.
    std::string s = "ab*";
    EXPECT_EQ(km_has_wildcards(u8(s), 2), 0);
}

// Every prefix of tricky patterns and candidates, each placed in a heap
// buffer of exactly its size: the sanitizer build reports any read past the
// end. Random lists over the matcher's alphabet run the same way.
TEST(AccessorRules, MatcherStaysInsideItsBuffers) {
    // There is no spare byte or terminator behind the data, so reading even one byte too many
    // leaves the allocation. A size of 0 still yields a valid pointer that must not be read.
    auto exact = [](const std::string &s, size_t n) {
        std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
        std::memcpy(b.get(), s.data(), n);
        return b;
    };
    const std::string patterns[] = {"*",
                                    "*_",
                                    "*#",
                                    "a*_",
                                    "*_*",
                                    "u[1..5]_app",
                                    "[",
                                    "[..",
                                    "[1..",
                                    "[1..5",
                                    "[4294967295..4294967295]",
                                    "[..]x",
                                    "[12345678901..]",
                                    "x,*_,[0..]",
                                    "a,,b,",
                                    ",[..9]",
                                    "*#*_*",
                                    "[0..9][0..9]",
                                    "[..99999999999999999999]"};
    const std::string candidates[] = {"u3_app",     "a_b_app", "_",           "#",        "12345678901234567890",
                                      "4294967295", "x,a_b,",  "u0055555555", "ab#x_9,7", ",,"};
    size_t calls = 0;
    for (const auto &p : patterns) {
        for (const auto &c : candidates) {
            // Starting at 0 and going up to the full size cuts each pattern inside brackets,
            // numbers and stars, which is where a parser is most likely to look ahead.
            for (size_t pl = 0; pl <= p.size(); pl++) {
                auto pb = exact(p, pl);
                for (size_t cl = 0; cl <= c.size(); cl++) {
                    auto cb = exact(c, cl);
                    int m1 =
                        km_match_pattern_list(pb.get(), static_cast<uint32_t>(pl), cb.get(), static_cast<uint32_t>(cl));
                    int m2 =
                        km_match_token_list(pb.get(), static_cast<uint32_t>(pl), cb.get(), static_cast<uint32_t>(cl));
                    // The right answer for every pair of prefixes is not listed anywhere, so only
                    // the range of the result is checked; reads past the end are left to the
                    // sanitizer.
                    EXPECT_TRUE(m1 == 0 || m1 == 1);
                    EXPECT_TRUE(m2 == 0 || m2 == 1);
                    km_has_wildcards(cb.get(), static_cast<uint32_t>(cl));
                    calls++;
                }
            }
        }
    }
    // Guards against the loops quietly doing nothing, for example after the tables were emptied.
    EXPECT_GT(calls, 1000u);

    // A fixed seed gives the same sequence on every run, so an input that fails can be reproduced.
    std::mt19937 rng(20240611);
    const char alphabet[] = "*_#[].,0123456789ab";
    auto random_text = [&](size_t max_len) {
        // Lengths run from 0 to max_len inclusive, so empty texts are part of the mix.
        std::string s(rng() % (max_len + 1), ' ');
        // One is taken off the array size to leave out the literal's terminating zero.
        for (auto &ch : s) ch = alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    for (int k = 0; k < 20000; k++) {
        std::string p = random_text(16), c = random_text(16);
        auto pb = exact(p, p.size());
        auto cb = exact(c, c.size());
        // The results are dropped on purpose; these calls are made for the memory they touch.
        km_match_pattern_list(pb.get(), len32(p), cb.get(), len32(c));
        km_match_token_list(pb.get(), len32(p), cb.get(), len32(c));
    }
}

TEST(TextLibrary, MemmemFindsEveryOccurrence) {
    // Turns the returned pointer into an offset, with -1 for no match. The haystack is copied with
    // one byte to spare, but km_memmem is told only the real length.
    auto find = [](const std::string &hay, const std::string &needle) -> long {
        std::unique_ptr<uint8_t[]> h(new uint8_t[hay.size() + 1]);
        std::memcpy(h.get(), hay.data(), hay.size());
        const uint8_t *r = km_memmem(h.get(), len32(hay), u8(needle), len32(needle));
        return r == nullptr ? -1 : static_cast<long>(r - h.get());
    };
    EXPECT_EQ(find("hello", "ll"), 2);
    // An empty needle is found at offset 0, and in an empty haystack too.
    EXPECT_EQ(find("hello", ""), 0);
    EXPECT_EQ(find("", ""), 0);
    EXPECT_EQ(find("hello", "lo"), 3);
    EXPECT_EQ(find("hello", "low"), -1);
    EXPECT_EQ(find("ab", "abc"), -1);
    EXPECT_EQ(find("", "a"), -1);
    // Occurrences that begin inside a partial match.
    EXPECT_EQ(find("aab", "ab"), 1);
    // The attempt from offset 0 matches "abab" and then fails, yet the true match begins at offset
    // 2, inside those bytes. A search that resumed after the failed part would miss it.
    EXPECT_EQ(find("abababc", "ababc"), 2);
    // From offset 2, "aa" fits and the third "a" does not, so the search must go on from offset 3
    // and not from 4 or later.
    EXPECT_EQ(find("xxaaab", "aab"), 3);
}

TEST(TextLibrary, MemcmpLen) {
    const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    // Different lengths give -1 even when the first is the longer one, so this result must not be
    // read as a sort order.
    EXPECT_EQ(km_memcmp_len(a, 3, b, 2), -1);
    EXPECT_EQ(km_memcmp_len(a, 3, a, 3), 0);
    EXPECT_EQ(km_memcmp_len(a, 3, b, 3), -1);
    EXPECT_EQ(km_memcmp_len(b, 3, a, 3), 1);
    // Only the first two bytes are compared, and the arrays differ in the third.
    EXPECT_EQ(km_memcmp_len(b, 2, a, 2), 0);
    // The death tests run the call in a child process, so the panic ends that process and the
    // parent only checks its message.
    EXPECT_DEATH(km_memcmp_len(nullptr, 3, a, 3), "TEE panic");
    EXPECT_DEATH(km_memcmp_len(a, 0, b, 0), "TEE panic");
    // The lengths are signed, and equal negative ones panic just as zero does; they do not count
    // as a match.
    EXPECT_DEATH(km_memcmp_len(a, -2, b, -2), "TEE panic");
}

TEST(TextLibrary, PrintData) {
    testing_ta::start_ta();
    testing_ta::take_console();
    // Null data and zero length are each enough to print nothing, not even an empty line.
    print_data(nullptr, 5);
    print_data("abc", 0);
    EXPECT_TRUE(testing_ta::take_console().empty());

    // A 255-byte text with no terminator of its own is printed whole.
    std::unique_ptr<char[]> text(new char[255]);
    std::memset(text.get(), 'q', 255);
    print_data(text.get(), 255);
    Lines lines = testing_ta::take_console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("keymaster [WRN] (print_data:", 0), 0u) << lines[0];
    // The 255-character log line keeps as much of the text as fits after the prefix.
    EXPECT_NE(lines[0].find("qqqq"), std::string::npos);

    print_data("user_app", 4);
    lines = testing_ta::take_console();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_GE(lines[0].size(), 7u);
    // The last seven characters are the end of the prefix, a blank, the first four bytes of the
    // text and a line end. Seeing "user" and not "user_app" shows that the length given decides,
    // not the terminator.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 7), ") user\n");

    std::string big(256, 'z');
    print_data(big.data(), 256);
    lines = testing_ta::take_console();
    ASSERT_EQ(lines.size(), 1u);
    // One byte over the limit gives a single error line in place of the warning with the text.
    EXPECT_EQ(testing_ta::console_count(lines, "keymaster [ERR] (print_data:"), 1u);
    EXPECT_EQ(testing_ta::console_count(lines, "zul_copy() failed\n"), 1u);
}

// Through the entry point: begin on a key that carries accessor rules.
TEST(AccessorRules, BeginOnAnEnforcedKey) {
    using kmc::Param;
    namespace tag = kmc::tag;
    ASSERT_EQ(testing_ta::configure(), 0);
    auto &c = testing_ta::client();
    // Returns the key blob from bin1, or an empty one after recording a failure. The lambda
    // returns a value and so cannot use ASSERT; the emptiness checks below stop the test instead.
    auto generate = [&](kmc::ParamSet extra) {
        auto a = c.call(kmc::generate_request(key_params::aes(128, {kmc::ENCRYPT}, {kmc::MODE_ECB}).add(extra)));
        EXPECT_TRUE(a.has_value());
        EXPECT_EQ(a ? a->err : 1, 0);
        return a && a->bin1 ? *a->bin1 : kmc::Bytes{};
    };
    // The rule text is 20 bytes long, which is the acclen = 20 expected in the log lines below.
    kmc::Bytes rules_key = generate({Param::boolean(tag::PLUV_ENFORCED),
                                     Param::bytes(tag::PLUV_ACCESSOR_IDS, std::string("corp_*,u[10..20]_vpn"))});
    kmc::Bytes plain_key = generate({});
    ASSERT_FALSE(rules_key.empty());
    ASSERT_FALSE(plain_key.empty());

    // Returns the begin's err; a started operation is encrypted through and finished.
    auto begin = [&](const kmc::Bytes &blob, std::optional<std::string> ids) -> int64_t {
        kmc::ParamSet p = {Param::u32(tag::BLOCK_MODE, kmc::MODE_ECB), Param::u32(tag::PADDING, kmc::PAD_NONE),
                           Param::u64(tag::CURRENT_DATETIME, 1700000000000ull)};
        // The tag is left out altogether when no ids are given, so the absent case differs from an
        // empty list.
        if (ids) p.push_back(Param::bytes(tag::PLUV_ACCESSOR_IDS, *ids));
        auto a = c.call(kmc::begin_request(kmc::ENCRYPT, blob, p));
        // Stands for no answer at all; the refusals below expect -30, so a lost answer cannot pass
        // for one.
        if (!a) return 1;
        // A started operation is run to its end so that it does not stay open for the begins that
        // follow. The 16 bytes are one whole AES block, which ECB without padding needs.
        if (a->err == 0) {
            EXPECT_NE(a->long0.value_or(0), 0u);
            auto u = c.call(kmc::update_request(a->long0.value_or(0), kmc::Bytes(16, 0x5a)));
            EXPECT_EQ(u ? u->err : 1, 0);
            auto f = c.call(kmc::finish_request(a->long0.value_or(0), {}));
            EXPECT_EQ(f ? f->err : 1, 0);
        }
        return a->err;
    };
    // An allowed begin goes on to the engine and ends exactly as a begin on
    // the key without rules does; a refused one stops with -30 and its line.
    const int64_t allowed = begin(plain_key, std::nullopt);
    EXPECT_NE(allowed, -30);
    struct Case {
        const kmc::Bytes *blob;
        std::optional<std::string> ids;
        int64_t err;
        const char *line;
    };
    // In the second row "other_app" matches nothing, but "u15_vpn" falls within 10..20, and one
    // matching candidate is enough. 21 lies just outside the range. The candidate "corp_*" is
    // refused although it equals a pattern, since it contains a star; its 6 bytes are the provlen
    // in the log.
    const Case cases[] = {
        {&rules_key, std::string("corp_mail"), allowed, nullptr},
        {&rules_key, std::string("other_app,u15_vpn"), allowed, nullptr},
        {&rules_key, std::string("other_app"), -30, "Token does not match"},
        {&rules_key, std::string("u21_vpn"), -30, "Token does not match"},
        {&rules_key, std::string("corp_*"), -30, "Failed to validate accessor. provlen = 6, acclen = 20"},
        {&rules_key, std::nullopt, -30, "Failed to validate accessor. provlen = 0, acclen = 20"},
        {&plain_key, std::string("other_app"), allowed, nullptr},
    };
    for (const auto &k : cases) {
        // The address tells which key a row uses, so the table has to point at these two variables
        // and not at copies.
        std::string name = (k.blob == &rules_key ? "rules key, ids " : "plain key, ids ") + k.ids.value_or("absent");
        testing_ta::take_console();
        EXPECT_EQ(begin(*k.blob, k.ids), k.err) << name;
        Lines lines = testing_ta::take_console();
        if (k.line) {
            EXPECT_EQ(testing_ta::console_count(lines, k.line), 1u) << name;
        } else {
            // Permitted begins may log other things, so only the accessor messages are ruled out
            // here, not all output.
            EXPECT_EQ(testing_ta::console_count(lines, "accessor"), 0u) << name;
            EXPECT_EQ(testing_ta::console_count(lines, "Token does not match"), 0u) << name;
        }
    }
}
