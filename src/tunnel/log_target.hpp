/*
 * Gives the tunnel's code one shared target name for logging.
 */
#pragma once

#include <string_view>

namespace tarnoki::parts::orvanta {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::orvanta";

}  // namespace tarnoki::parts::orvanta
