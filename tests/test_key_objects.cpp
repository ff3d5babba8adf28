// Key objects: usage counts, rate limits, in-use refusals, clean-up and
// eviction.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "platform/host/host_control.h"
#include "core/km_errors.h"
#include "keys/km_key_objects.h"
#include "core/km_tags.h"
#include "tests/support/ta_fixture.h"

// RAND_bytes is wrapped for this program (-Wl,--wrap=RAND_bytes): while
// draws are scripted, each 4-byte draw takes the next one.
std::deque<uint32_t> g_draws;

extern "C" int __real_RAND_bytes(uint8_t *buf, size_t len);
extern "C" int __wrap_RAND_bytes(uint8_t *buf, size_t len) {
    if (len != sizeof(uint32_t) || g_draws.empty()) return __real_RAND_bytes(buf, len);
    uint32_t v = g_draws.front();
    g_draws.pop_front();
    memcpy(buf, &v, sizeof v);
    return 1;
}

namespace {

void script_draws(std::initializer_list<uint32_t> draws) { g_draws.assign(draws); }
size_t scripted_left() { return g_draws.size(); }

struct Params {
    STACK_OF(KM_PARAM) *s = sk_KM_PARAM_new_null();
    ~Params() { sk_KM_PARAM_pop_free(s, KM_PARAM_free); }
    Params &u32(uint32_t tag, uint32_t v) {
        km_add_tag(s, tag, &v, 0);
        return *this;
    }
    Params &auth_tag(uint8_t seed) {
        uint8_t t[16];
        for (int k = 0; k < 16; k++) t[k] = static_cast<uint8_t>(seed + k);
        km_blob b = {t, 16};
        km_add_tag(s, KM_TAG_EKEY_BLOB_AUTH_TAG, &b, 0);
        return *this;
    }
};

struct KeyObjectTest : ::testing::Test {
    void SetUp() override {
        testing_ta::start_ta();
        host::clock_set_ms(1000000);
        ASSERT_EQ(km_key_objects_init(), 0);
    }
    void TearDown() override {
        km_key_objects_free();
        host::clock_clear();
    }
    // One load of the blob with this envelope id and key parameters.
    int load(uint8_t id, const Params &key, bool decrypted = true) {
        Params env;
        env.auth_tag(id);
        return km_key_object_add_loaded(env.s, decrypted, key.s);
    }
    KM_KEY_OBJECT *object(uint8_t id) {
        uint8_t t[16];
        for (int k = 0; k < 16; k++) t[k] = static_cast<uint8_t>(id + k);
        ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, t, 16);
        KM_KEY_OBJECT *o = km_key_object_find(s);
        ASN1_OCTET_STRING_free(s);
        return o;
    }
    uint32_t count(uint8_t id) {
        uint32_t c = 0;
        km_get_tag(km_key_object_get_params(object(id)), KM_TAG_BLOB_USAGE_COUNT, 0, &c);
        return c;
    }
};

}  // namespace

TEST_F(KeyObjectTest, MaxUsesPerBoot) {
    Params key;
    key.u32(KM_TAG_MAX_USES_PER_BOOT, 2).u32(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    EXPECT_EQ(load(1, key), 0);
    km_key_objects_clean();
    EXPECT_EQ(load(1, key), 0);
    km_key_objects_clean();
    testing_ta::take_console();
    EXPECT_EQ(load(1, key), KM_ERROR_KEY_MAX_OPS_EXCEEDED);
    EXPECT_TRUE(testing_ta::logged("Key can not be used more than 2 times."));
    km_key_objects_clean();
    EXPECT_EQ(km_key_objects_count(), 1);
    EXPECT_EQ(count(1), 2u);
    // Another blob of the same key (another id) counts on its own.
    EXPECT_EQ(load(9, key), 0);
    EXPECT_EQ(count(9), 1u);
}

TEST_F(KeyObjectTest, RateLimitAndInUse) {
    Params key;
    key.u32(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 5);
    EXPECT_EQ(load(1, key), 0);
    km_key_objects_clean();  // the window is open: the object stays
    EXPECT_EQ(km_key_objects_count(), 1);
    host::clock_advance_ms(4999);
    EXPECT_EQ(load(1, key), KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
    host::clock_advance_ms(1);
    EXPECT_EQ(load(1, key), 0);
    // While an operation holds the key, any load is refused.
    ASSERT_EQ(km_modify_key_object_usage(object(1), 0), 0);
    host::clock_advance_ms(10000);
    EXPECT_EQ(load(1, key), KM_ERROR_SECURE_HW_BUSY);
    km_key_objects_clean();
    EXPECT_NE(object(1), nullptr);
    ASSERT_EQ(km_modify_key_object_usage(object(1), 1), 0);
    EXPECT_EQ(load(1, key), 0);
    // A failed decryption of a known rate-limited key reports the limit.
    EXPECT_EQ(load(1, key, false), KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
    host::clock_advance_ms(6000);
    EXPECT_EQ(load(1, key, false), KM_ERROR_INVALID_KEY_BLOB);
}

TEST_F(KeyObjectTest, RateLimitOverflow) {
    Params key;
    key.u32(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 4294968);
    EXPECT_EQ(load(1, key), 0);
    EXPECT_EQ(load(1, key), KM_ERROR_UNKNOWN_ERROR);
    Params ok;
    ok.u32(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 4294967);
    EXPECT_EQ(load(2, ok), 0);
    EXPECT_EQ(load(2, ok), KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
}

TEST_F(KeyObjectTest, UnlimitedKeysAreDroppedAndTheListFreed) {
    Params key;
    key.u32(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    EXPECT_EQ(load(1, key), 0);
    EXPECT_EQ(load(2, key, false), KM_ERROR_INVALID_KEY_BLOB);
    EXPECT_EQ(km_key_objects_count(), 2);
    km_key_objects_clean();
    EXPECT_EQ(km_key_objects_count(), 0);
    // The list is absent again and the next command creates it.
    EXPECT_EQ(km_key_objects_init(), 0);
    // An envelope without an auth tag cannot name an object.
    Params env;
    EXPECT_EQ(km_key_object_add_loaded(env.s, 1, key.s), KM_ERROR_INVALID_TAG);
}

// At 100 objects a new load evicts a random object that no operation holds.
// The draws are scripted: two hit objects in use and are drawn again.
TEST_F(KeyObjectTest, EvictionAtOneHundredSkipsObjectsInUse) {
    Params key;
    key.u32(KM_TAG_MAX_USES_PER_BOOT, 1);
    for (int k = 0; k < 100; k++) ASSERT_EQ(load(static_cast<uint8_t>(k), key), 0);
    ASSERT_EQ(km_modify_key_object_usage(object(5), 0), 0);
    ASSERT_EQ(km_modify_key_object_usage(object(40), 0), 0);
    script_draws({5, 140, 7});  // 140 mod 100 = 40
    EXPECT_EQ(load(200, key), 0);
    EXPECT_EQ(scripted_left(), 0u);
    EXPECT_EQ(km_key_objects_count(), 100);
    EXPECT_EQ(object(7), nullptr);
    for (int k = 0; k < 100; k++) {
        if (k != 7) {
            EXPECT_NE(object(static_cast<uint8_t>(k)), nullptr) << k;
        }
    }
    EXPECT_NE(object(200), nullptr);

    // A usage limit holds only while its object is kept: the evicted one-use
    // key loads again and counts from zero.
    EXPECT_EQ(load(1, key), KM_ERROR_KEY_MAX_OPS_EXCEEDED);
    script_draws({0});
    EXPECT_EQ(load(7, key), 0);
    EXPECT_EQ(object(0), nullptr);
    EXPECT_EQ(count(7), 1u);
    EXPECT_EQ(load(7, key), KM_ERROR_KEY_MAX_OPS_EXCEEDED);
    km_modify_key_object_usage(object(5), 1);
    km_modify_key_object_usage(object(40), 1);
}

TEST_F(KeyObjectTest, ModifyTagAndUsageOverflow) {
    Params set;
    uint32_t v = 1;
    EXPECT_EQ(km_modify_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, &v), 0);
    km_add_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, &v, KM_PARAM_FLAG_INTERNAL);
    v = 7;
    EXPECT_EQ(km_modify_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, &v), 1);
    KM_PARAM *p = km_get_km_param(set.s, KM_TAG_BLOB_USAGE_COUNT, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags, KM_PARAM_FLAG_INTERNAL);
    EXPECT_EQ(km_get_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, 0, &v), 1);
    EXPECT_EQ(v, 7u);
    // A replacement that cannot allocate leaves the old value in place.
    for (long n = 0; n < 4; n++) {
        v = 9;
        host::heap_fail_nth(n);
        int r = km_modify_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, &v);
        host::heap_fail_nth(-1);
        uint32_t now = 0;
        EXPECT_EQ(km_get_tag(set.s, KM_TAG_BLOB_USAGE_COUNT, 0, &now), 1) << n;
        EXPECT_EQ(now, r == 1 ? 9u : 7u) << n;
        if (r == 1) break;
    }

    EXPECT_EQ(km_modify_key_object_usage(nullptr, 0), KM_ERROR_UNEXPECTED_NULL_POINTER);
    Params key;
    key.u32(KM_TAG_MAX_USES_PER_BOOT, 3);
    ASSERT_EQ(load(1, key), 0);
    KM_KEY_OBJECT *o = object(1);
    o->in_use = INT32_MAX;
    EXPECT_EQ(km_modify_key_object_usage(o, 0), KM_ERROR_UNKNOWN_ERROR);
    o->in_use = INT32_MIN;
    EXPECT_EQ(km_modify_key_object_usage(o, 1), KM_ERROR_UNKNOWN_ERROR);
    o->in_use = 0;
}
