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
// Keybox import (18): the keybox XML, or (wrapped) a secure object the peer
// provisioning TA made of it.
Request install_keybox_request(const Bytes &keybox, bool wrapped = false);

}  // namespace kmc
