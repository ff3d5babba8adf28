/*
 * The entry points a TA exports to the TEE OS, and the load-time initialiser
 * that the TA's start code runs before the platform's main.
 */
#ifndef TEE_TA_API_H
#define TEE_TA_API_H

#include "platform/include/tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

TEE_Result TA_CreateEntryPoint(void);
void TA_DestroyEntryPoint(void);
TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[4], void **sessionContext);
void TA_CloseSessionEntryPoint(void *sessionContext);
TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[4]);

/*
 * The TA's single load-time initialiser (its entry in the ELF initialisation
 * array on the device). It returns only when the TA may serve requests; on a
 * failure it ends the process itself.
 */
void fips_post_entry(void);

#ifdef __cplusplus
}
#endif

#endif /* TEE_TA_API_H */
