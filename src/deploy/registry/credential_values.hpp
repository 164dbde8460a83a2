#pragma once
// The small rules every registry provider shares.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::registry {

// A copy of `value` when it is present and not empty (no trimming), else "{label} is required.".
common::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view label);

// Base64 (standard alphabet, padded) of "username:password", the Docker Engine's `auth` member.
std::string docker_auth_value(std::string_view username, std::string_view password);

}  // namespace tarnoki::parts::deploy::registry
