#pragma once
// The agent's web server, started once on a free loopback port of the targets' context.

#include <cstdint>

namespace tarnoki::fuzz {

std::uint16_t web_server_port();

}  // namespace tarnoki::fuzz
