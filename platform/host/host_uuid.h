// UUID text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx") to and from TEE_UUID.
#pragma once

#include <optional>
#include <string>

#include "platform/include/tee_internal_api.h"

namespace host {
std::optional<TEE_UUID> parse_uuid(const std::string &text);
std::string format_uuid(const TEE_UUID &u);
}  // namespace host
