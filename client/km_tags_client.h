// Tag words and values the normal-world client names (its own copy of the
// published numbers: the client shares no header with the TA).
#pragma once

#include <cstdint>

namespace kmc {
namespace tag {
// As in Android Keymaster, the top four bits of a tag word give the kind of value and the low 28
// bits its number: 1 enumeration, 2 repeatable enumeration, 3 32-bit integer, 5 64-bit integer, 6
// date, 7 flag, 9 byte string, 10 repeatable 64-bit integer. PURPOSE is kind 2, number 1, so
// several purposes take one parameter each.
constexpr uint32_t PURPOSE = 0x20000001u;
constexpr uint32_t ALGORITHM = 0x10000002u;
constexpr uint32_t KEY_SIZE = 0x30000003u;
constexpr uint32_t BLOCK_MODE = 0x20000004u;
constexpr uint32_t DIGEST = 0x20000005u;
constexpr uint32_t PADDING = 0x20000006u;
constexpr uint32_t CALLER_NONCE = 0x70000007u;
constexpr uint32_t MIN_MAC_LENGTH = 0x30000008u;
constexpr uint32_t KDF = 0x20000009u;
constexpr uint32_t EC_CURVE = 0x1000000au;
// 0x500000c8 splits into kind 5 and number 0xc8 = 200. Param::u64 fits this kind; the common
// exponent 65537 becomes the content bytes 01 00 01.
constexpr uint32_t RSA_PUBLIC_EXPONENT = 0x500000c8u;
constexpr uint32_t ECIES_SINGLE_HASH_MODE = 0x700000c9u;
constexpr uint32_t INCLUDE_UNIQUE_ID = 0x700000cau;
constexpr uint32_t RSA_OAEP_MGF_DIGEST = 0x200000cbu;
constexpr uint32_t BLOB_USAGE_REQUIREMENTS = 0x1000012du;
constexpr uint32_t BOOTLOADER_ONLY = 0x7000012eu;
// A different word from ROLLBACK_RESISTANT below: number 303 here, 703 there. Lookups compare the
// whole word, so one never finds the other.
constexpr uint32_t ROLLBACK_RESISTANCE = 0x7000012fu;
constexpr uint32_t HARDWARE_TYPE = 0x10000130u;
constexpr uint32_t EARLY_BOOT_ONLY = 0x70000131u;
// Dates in milliseconds need more than 32 bits today, so the date words (kind 6) go with
// Param::u64; Param::u32 would cut the value.
constexpr uint32_t ACTIVE_DATETIME = 0x60000190u;
constexpr uint32_t ORIGINATION_EXPIRE_DATETIME = 0x60000191u;
constexpr uint32_t USAGE_EXPIRE_DATETIME = 0x60000192u;
constexpr uint32_t MIN_SECONDS_BETWEEN_OPS = 0x30000193u;
constexpr uint32_t MAX_USES_PER_BOOT = 0x30000194u;
constexpr uint32_t USAGE_COUNT_LIMIT = 0x30000195u;
constexpr uint32_t ALL_USERS = 0x700001f4u;
constexpr uint32_t USER_ID = 0x300001f5u;
// Kind 10 may occur several times in one set; find_param reaches the later ones through its index.
constexpr uint32_t USER_SECURE_ID = 0xa00001f6u;
constexpr uint32_t NO_AUTH_REQUIRED = 0x700001f7u;
constexpr uint32_t USER_AUTH_TYPE = 0x100001f8u;
constexpr uint32_t AUTH_TIMEOUT = 0x300001f9u;
constexpr uint32_t ALLOW_WHILE_ON_BODY = 0x700001fau;
constexpr uint32_t TRUSTED_USER_PRESENCE_REQUIRED = 0x700001fbu;
constexpr uint32_t TRUSTED_CONFIRMATION_REQUIRED = 0x700001fcu;
constexpr uint32_t UNLOCKED_DEVICE_REQUIRED = 0x700001fdu;
constexpr uint32_t ALL_APPLICATIONS = 0x70000258u;
// Bit 31 is set in words of kind 9 and 10, so as a signed 32-bit number the word is negative. The
// request encoder writes it that way, as the four content bytes 90 00 02 59.
constexpr uint32_t APPLICATION_ID = 0x90000259u;
constexpr uint32_t EXPORTABLE = 0x7000025au;
constexpr uint32_t APPLICATION_DATA = 0x900002bcu;
constexpr uint32_t CREATION_DATETIME = 0x600002bdu;
constexpr uint32_t ORIGIN = 0x100002beu;
constexpr uint32_t ROLLBACK_RESISTANT = 0x700002bfu;
constexpr uint32_t ROOT_OF_TRUST = 0x900002c0u;
constexpr uint32_t OS_VERSION = 0x300002c1u;
constexpr uint32_t OS_PATCHLEVEL = 0x300002c2u;
constexpr uint32_t UNIQUE_ID = 0x900002c3u;
constexpr uint32_t ATTESTATION_CHALLENGE = 0x900002c4u;
constexpr uint32_t ATTESTATION_APPLICATION_ID = 0x900002c5u;
constexpr uint32_t ATTESTATION_ID_BRAND = 0x900002c6u;
constexpr uint32_t ATTESTATION_ID_DEVICE = 0x900002c7u;
constexpr uint32_t ATTESTATION_ID_PRODUCT = 0x900002c8u;
constexpr uint32_t ATTESTATION_ID_SERIAL = 0x900002c9u;
constexpr uint32_t ATTESTATION_ID_IMEI = 0x900002cau;
constexpr uint32_t ATTESTATION_ID_MEID = 0x900002cbu;
constexpr uint32_t ATTESTATION_ID_MANUFACTURER = 0x900002ccu;
constexpr uint32_t ATTESTATION_ID_MODEL = 0x900002cdu;
constexpr uint32_t VENDOR_PATCHLEVEL = 0x300002ceu;
constexpr uint32_t BOOT_PATCHLEVEL = 0x300002cfu;
constexpr uint32_t ASSOCIATED_DATA = 0x900003e8u;
constexpr uint32_t NONCE = 0x900003e9u;
constexpr uint32_t AUTH_TOKEN = 0x900003eau;
constexpr uint32_t MAC_LENGTH = 0x300003ebu;
constexpr uint32_t RESET_SINCE_ID_ROTATION = 0x700003ecu;
// Number 800 stands after 1004, so the list is not in numeric order and must not be searched as if
// it were.
constexpr uint32_t CURRENT_DATETIME = 0x60000320u;
constexpr uint32_t FALLBACK_OS_VERSION = 0x30000325u;
constexpr uint32_t FALLBACK_OS_PATCHLEVEL = 0x30000326u;
constexpr uint32_t PLUV_ENFORCED = 0x700007d0u;
constexpr uint32_t PLUV_CREATOR_ID = 0x900007d1u;
constexpr uint32_t PLUV_ADMINISTRATOR_IDS = 0x900007d2u;
constexpr uint32_t PLUV_ACCESSOR_IDS = 0x900007d3u;
constexpr uint32_t PLUV_PRIVILEGED_ACCESS = 0x700007d4u;
// The name carries the decimal number of the low bits: 0x835 is 2101.
constexpr uint32_t RESERVED_2101 = 0x90000835u;
constexpr uint32_t ATTESTATION_KEY_SELECTOR = 0x90000836u;
constexpr uint32_t CERT_SUBJECT = 0x90000837u;
constexpr uint32_t KEY_USAGE_OVERRIDE = 0x30000838u;
constexpr uint32_t EXTENDED_KEY_USAGE = 0x90000839u;
constexpr uint32_t SUBJECT_ALT_NAME = 0x9000083au;
constexpr uint32_t SECURE_OBJECT = 0x900008fcu;
constexpr uint32_t EKEY_BLOB_IV = 0x90001388u;
constexpr uint32_t EKEY_BLOB_AUTH_TAG = 0x90001389u;
constexpr uint32_t RESERVED_5002 = 0x3000138au;
constexpr uint32_t BLOB_USAGE_COUNT = 0x3000138bu;
// Kind 5, a plain 64-bit integer, not the date kind 6 that the other time words use.
constexpr uint32_t LAST_OPERATION_TIMESTAMP = 0x5000138cu;
constexpr uint32_t EKEY_BLOB_DO_UPGRADE = 0x3000138du;
constexpr uint32_t EKEY_BLOB_PASSWORD = 0x9000138eu;
constexpr uint32_t EKEY_BLOB_SALT = 0x9000138fu;
constexpr uint32_t EKEY_BLOB_ENC_VER = 0x30001390u;
// Kind 3, so the word announces an integer, unlike the byte-string words for the IV, tag, password
// and salt around it.
constexpr uint32_t EKEY_BLOB_RAW_KEY = 0x30001391u;
constexpr uint32_t OPERATION_HANDLE = 0x50001392u;
constexpr uint32_t RESERVED_5011 = 0x50001393u;
constexpr uint32_t FORCE_AUTH_REQUIRED = 0x70001394u;
constexpr uint32_t AUTH_REQUIRED = 0x70001395u;
constexpr uint32_t RESERVED_5014 = 0x90001396u;
constexpr uint32_t GAK_RSA_KEY_BLOB = 0x90001397u;
constexpr uint32_t GAK_RSA_TOKEN = 0x90001398u;
constexpr uint32_t ATTEST_EC_KEY_BLOB = 0x90001399u;
constexpr uint32_t ATTEST_EC_TOKEN = 0x9000139au;
constexpr uint32_t GAK_RSA_CHAIN = 0x9000139bu;
constexpr uint32_t GAK_EC_CHAIN = 0x9000139cu;
constexpr uint32_t GAK_RSA_KEY = 0x9000139du;
constexpr uint32_t GAK_EC_KEY = 0x9000139eu;
constexpr uint32_t GAK_RSA_CERT = 0x9000139fu;
constexpr uint32_t GAK_EC_CERT = 0x900013a0u;
constexpr uint32_t RESERVED_5025 = 0x900013a1u;
constexpr uint32_t UAK_KEY = 0x900013a2u;
constexpr uint32_t RESERVED_5027 = 0x900013a3u;
constexpr uint32_t UAK_CERT = 0x900013a4u;
constexpr uint32_t UAK_MODE = 0x700013a5u;
constexpr uint32_t OPERATION_DROPPED = 0x700013a6u;
constexpr uint32_t INTEGRITY_STATUS = 0x300013a7u;
}  // namespace tag

// The values have gaps and are sent as they stand. ALG_HMAC = 128 needs two content bytes, 00 80,
// because a lone 80 would read as -128.
enum Algorithm : uint32_t { ALG_RSA = 1, ALG_EC = 3, ALG_AES = 32, ALG_HMAC = 128 };
// Zero is a real purpose, so a missing parameter has to be told by an empty optional and not by
// the value 0.
enum Purpose : uint32_t { ENCRYPT = 0, DECRYPT = 1, SIGN = 2, VERIFY = 3, DERIVE_KEY = 4, WRAP_KEY = 5 };
enum BlockMode : uint32_t { MODE_ECB = 1, MODE_CBC = 2, MODE_CTR = 3, MODE_GCM = 32 };
// "None" is 1 here but 0 in Digest, so the two constants cannot stand in for each other.
enum Padding : uint32_t {
    PAD_NONE = 1,
    PAD_RSA_OAEP = 2,
    PAD_RSA_PSS = 3,
    PAD_RSA_PKCS1_ENCRYPT = 4,
    PAD_RSA_PKCS1_SIGN = 5,
    PAD_PKCS7 = 64
};
enum Digest : uint32_t {
    DIGEST_NONE = 0,
    DIGEST_MD5 = 1,
    DIGEST_SHA1 = 2,
    DIGEST_SHA224 = 3,
    DIGEST_SHA256 = 4,
    DIGEST_SHA384 = 5,
    DIGEST_SHA512 = 6
};
// The numbers overlap with those of the other enums (1 is also MODE_ECB and PAD_NONE); only the
// tag beside a value tells which list applies.
enum Curve : uint32_t { CURVE_P224 = 0, CURVE_P256 = 1, CURVE_P384 = 2, CURVE_P521 = 3 };
enum KeyFormat : uint32_t { FORMAT_X509 = 0, FORMAT_PKCS8 = 1, FORMAT_RAW = 3 };
// The 64-bit base matches the signed 64-bit command field read back in a response. The numbering
// has gaps, so a range check does not prove that a command exists.
enum Command : int64_t {
    CMD_ADD_ENTROPY = 1,
    CMD_GENERATE = 2,
    CMD_CHARACTERISTICS = 3,
    CMD_IMPORT = 4,
    CMD_EXPORT = 5,
    CMD_BEGIN = 8,
    CMD_UPDATE = 9,
    CMD_FINISH = 10,
    CMD_ABORT = 11,
    CMD_PASSWORD = 13,
    CMD_ATTEST = 14,
    CMD_CONFIGURE = 15,
    CMD_UPGRADE = 16,
    CMD_UAK = 17,
    CMD_GAK = 18,
    CMD_CSR = 23
};
}  // namespace kmc
