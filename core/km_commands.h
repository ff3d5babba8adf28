/*
 * The command ids a request carries in KM_INDATA.cmd, and the TA's identity.
 *
 * Ids 1 to 24 index the command table (slot 0 is never used). The first
 * verified request registers a handler for each id below except
 * KM_CMD_NO_HANDLER_19, which has a verification row and no handler; every
 * other id has neither and answers -38.
 */
#ifndef KM_COMMANDS_H
#define KM_COMMANDS_H

#include <stdint.h>

/* Command ids. */
// clang-format off
#define KM_CMD_ADD_RNG_ENTROPY          1u
#define KM_CMD_GENERATE_KEY             2u
#define KM_CMD_GET_KEY_CHARACTERISTICS  3u
#define KM_CMD_IMPORT_KEY               4u
#define KM_CMD_EXPORT_KEY               5u
#define KM_CMD_BEGIN                    8u
#define KM_CMD_UPDATE                   9u
#define KM_CMD_FINISH                   10u
#define KM_CMD_ABORT                    11u
#define KM_CMD_ENCRYPT_KEY              13u  /* the password command */
#define KM_CMD_ATTEST_KEY               14u
#define KM_CMD_CONFIGURE                15u
#define KM_CMD_UPGRADE_KEY              16u
#define KM_CMD_GENERATE_UAK             17u
#define KM_CMD_INSTALL_GAK              18u
#define KM_CMD_NO_HANDLER_19            19u  /* verified, then answers -38 */
#define KM_CMD_GENERATE_CSR             23u

/* Slots of the command table: ids 0 to 24. */
#define KM_CMD_SLOTS                    25u

/* The TA's identity: its UUID (ten zero bytes, then "TRVOLA"), the version
 * it logs at every session open, and the texts of its property record. */
#define KM_TA_UUID_INIT {0, 0, 0, {0, 0, 'T', 'R', 'V', 'O', 'L', 'A'}}
#define KM_TA_VERSION           "2.1.34"
#define KM_TA_PROPERTY_VERSION  "TA version: 2.134"
#define KM_TA_PROPERTY_DESC     "TA desc: vornkeep"
#define KM_TA_PROPERTY_OWNER    "quorlin_ta"
// clang-format on

#endif /* KM_COMMANDS_H */
