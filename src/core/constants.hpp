#pragma once

#include <string_view>

namespace tarnoki::parts::constants {

// The one version text: command line, start-up line, authorization and the first build log of a deployment.
inline constexpr std::string_view AGENT_VERSION = "1.0.23";

// Program bundles and the log positions live below it.
inline constexpr std::string_view PROGRAMS_DIRECTORY = "/opt/velkora/programs";

}  // namespace tarnoki::parts::constants
