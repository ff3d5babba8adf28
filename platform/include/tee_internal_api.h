/*
 * TEE Internal Core API: the subset the TA uses.
 *
 * On the device these come from the TEE OS; on a Linux host they are served by
 * the host platform layer (platform/src). The TA includes only this header and
 * the other headers of platform/include to reach the platform.
 */
#ifndef TEE_INTERNAL_API_H
#define TEE_INTERNAL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the types, constants and calls through which the TA and the porting layer reach the
   TEE: heap, random bytes, time, caller identity, transient objects and panic. Calls that can fail
   with a reason return a TEE_Result and hand their data back through pointers, while TEE_Malloc
   and TEE_Realloc signal failure with a null pointer. Blocks from the heap calls go back through
   TEE_Free, and object handles through TEE_CloseObject. */
typedef uint32_t TEE_Result;

typedef struct {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint8_t clockSeqAndNode[8];
} TEE_UUID;

/* The login field holds one of the TEE_LOGIN_ values below. */
typedef struct {
    uint32_t login;
    TEE_UUID uuid;
} TEE_Identity;

/* The union does not record which member is valid; the matching 4-bit entry of paramTypes does, so
   check that before touching either one. */
typedef union {
    struct {
        void *buffer;
        size_t size;
    } memref;
    struct {
        uint32_t a;
        uint32_t b;
    } value;
} TEE_Param;

/* port_time widens the 32-bit seconds to 64 bits, and port_time_vector stores millis * 1000, so
   both units matter to callers. */
typedef struct {
    uint32_t seconds;
    uint32_t millis;
} TEE_Time;

/* Pointers to two different incomplete structs, so the compiler refuses a property-set handle
   where an object handle is expected. */
typedef struct __TEE_PropSetHandle *TEE_PropSetHandle;
typedef struct __TEE_ObjectHandle *TEE_ObjectHandle;

/* The attribute identifier selects the member: with bit 29 clear, as in TEE_ATTR_SECRET_VALUE, it
   is ref; with it set, value. */
typedef struct {
    uint32_t attributeID;
    union {
        struct {
            const void *buffer;
            size_t length;
        } ref;
        struct {
            uint32_t a;
            uint32_t b;
        } value;
    } content;
} TEE_Attribute;

/* Result codes. */
// clang-format off
#define TEE_SUCCESS                     0x00000000u
#define TEE_ERROR_GENERIC               0xFFFF0000u
#define TEE_ERROR_ACCESS_DENIED         0xFFFF0001u
#define TEE_ERROR_CANCEL                0xFFFF0002u
#define TEE_ERROR_ACCESS_CONFLICT       0xFFFF0003u
#define TEE_ERROR_EXCESS_DATA           0xFFFF0004u
#define TEE_ERROR_BAD_FORMAT            0xFFFF0005u
#define TEE_ERROR_BAD_PARAMETERS        0xFFFF0006u
#define TEE_ERROR_BAD_STATE             0xFFFF0007u
#define TEE_ERROR_ITEM_NOT_FOUND        0xFFFF0008u
#define TEE_ERROR_NOT_IMPLEMENTED       0xFFFF0009u
#define TEE_ERROR_NOT_SUPPORTED         0xFFFF000Au
#define TEE_ERROR_NO_DATA               0xFFFF000Bu
#define TEE_ERROR_OUT_OF_MEMORY         0xFFFF000Cu
#define TEE_ERROR_BUSY                  0xFFFF000Du
#define TEE_ERROR_COMMUNICATION         0xFFFF000Eu
#define TEE_ERROR_SECURITY              0xFFFF000Fu
/* TEE_GetObjectBufferAttribute stores the needed size along with this code, so it invites a retry
   rather than ending the operation. */
#define TEE_ERROR_SHORT_BUFFER          0xFFFF0010u
#define TEE_ERROR_MAC_INVALID           0xFFFF3071u
#define TEE_ERROR_SIGNATURE_INVALID     0xFFFF3072u

/* Parameter types. */
#define TEE_PARAM_TYPE_NONE             0u
#define TEE_PARAM_TYPE_VALUE_INPUT      1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT     2u
#define TEE_PARAM_TYPE_VALUE_INOUT      3u
/* In each group the low two bits give the direction, 1 for input, 2 for output and 3 for both;
   adding 4 makes it a memory reference. */
#define TEE_PARAM_TYPE_MEMREF_INPUT     5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT    6u
#define TEE_PARAM_TYPE_MEMREF_INOUT     7u

/* Packs four bits per parameter, the first one lowest: an input memref, an output memref and two
   unused slots give 5 | 6 << 4 = 0x65. */
#define TEE_PARAM_TYPES(t0, t1, t2, t3) \
    ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) | ((uint32_t)(t3) << 12))
/* The inverse for index i from 0 to 3: TEE_PARAM_TYPE_GET(0x65u, 1) is 6, an output memref. */
#define TEE_PARAM_TYPE_GET(t, i) (((t) >> ((i) * 4)) & 0xFu)

/* Login methods. */
#define TEE_LOGIN_PUBLIC                0u
#define TEE_LOGIN_USER                  1u
#define TEE_LOGIN_GROUP                 2u
#define TEE_LOGIN_APPLICATION           4u
#define TEE_LOGIN_APPLICATION_USER      5u
#define TEE_LOGIN_APPLICATION_GROUP     6u

/* Pseudo property-set handles. */
#define TEE_PROPSET_TEE_IMPLEMENTATION  ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFDu)
/* These handles are plain numbers cast to a pointer type; they may be passed and compared but
   never dereferenced. */
#define TEE_PROPSET_CURRENT_CLIENT      ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFEu)
#define TEE_PROPSET_CURRENT_TA          ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFFu)

/* Memory hints. */
#define TEE_MALLOC_FILL_ZERO            0u

/* Transient objects used to carry derived keys. */
#define TEE_TYPE_AES                    0xA0000010u
/* This and TEE_TYPE_AES are the two types TEE_AllocateTransientObject accepts; others get
   TEE_ERROR_NOT_SUPPORTED. */
#define TEE_TYPE_GENERIC_SECRET         0xA0000000u
#define TEE_ATTR_SECRET_VALUE           0xC0000000u
// clang-format on

/* Heap: zero-filled allocations; the free side wipes what it frees. */
void *TEE_Malloc(size_t size, uint32_t hint);
/* Success moves the contents to a new block and frees the old one, so each copy of the old pointer
   becomes stale, even when shrinking. On null the old block is intact and still owned by the
   caller. */
void *TEE_Realloc(void *buffer, size_t newSize);
/* Null is ignored. Other pointers must come from this heap, as the header in front of the block is
   checked and a wrong mark panics. */
void TEE_Free(void *buffer);

void TEE_GenerateRandom(void *randomBuffer, size_t randomBufferLen);
void TEE_GetSystemTime(TEE_Time *time);

TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle propsetOrEnumerator, const char *name, TEE_Identity *value);

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object);
TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer, size_t *size);
void TEE_CloseObject(TEE_ObjectHandle object);

/* Ends the TA instance; never returns. */
void _TEE_Panic(TEE_Result panicCode, const char *file, int line) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* TEE_INTERNAL_API_H */
