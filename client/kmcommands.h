// Request builders for the TA's commands.
#pragma once

#include <optional>

#include "client/km_tags_client.h"
#include "client/kmclient.h"

namespace kmc {

Request configure_request(uint32_t os_version, uint32_t os_patchlevel);
Request add_entropy_request(const Bytes &entropy);
Request generate_request(const ParamSet &params);
Request characteristics_request(const Bytes &blob, const std::optional<Bytes> &app_id = std::nullopt,
                                const std::optional<Bytes> &app_data = std::nullopt);
Request import_request(uint32_t format, const Bytes &material, const ParamSet &params);
Request export_request(uint32_t format, const Bytes &blob, const std::optional<Bytes> &app_id = std::nullopt,
                       const std::optional<Bytes> &app_data = std::nullopt);
Request upgrade_request(const Bytes &blob, const ParamSet &params = {});
Request begin_request(uint32_t purpose, const Bytes &blob, const ParamSet &params = {});
Request update_request(uint64_t handle, const Bytes &input, const std::optional<ParamSet> &params = std::nullopt);
Request finish_request(uint64_t handle, const Bytes &input, const std::optional<Bytes> &signature = std::nullopt,
                       const std::optional<ParamSet> &params = std::nullopt);
Request abort_request(uint64_t handle);
// Command 17: a new device-unique attestation key and its report over the
// model name, hashed device id and IMEI; `wrap` non-zero asks for the report
// wrapped for the peer provisioning TA.
Request uak_request(const Bytes &model, const Bytes &huid, const Bytes &imei, int64_t wrap = 0);
// Command 14: a certificate for the key blob's public key, signed with the
// attestation key that the attest parameters bring.
Request attest_request(const Bytes &blob, const ParamSet &params);
// Command 23: a certificate signing request for the key of `blob`; `params`
// carry the blob's application id and data and the attestation inputs.
Request csr_request(const Bytes &blob, const ParamSet &params = {});
// The password command (13): `mode` in int0 (0 decrypt, 1 encrypt,
// 2 upgrade, 3 legacy encrypt), the key bytes or the password blob in bin0,
// the password and its options in `par`.
Request password_request(int64_t mode, const Bytes &bin0, const ParamSet &par);
// Keybox import (18): the keybox XML, or (wrapped) a secure object the peer
// provisioning TA made of it.
Request install_keybox_request(const Bytes &keybox, bool wrapped = false);

}  // namespace kmc
