/*
 * Holds the shared target for the bundle code's log records.
 */
#pragma once

#include <string_view>

namespace tarnoki::parts::deploy::bundle {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::deploy::bundle";

}  // namespace tarnoki::parts::deploy::bundle
