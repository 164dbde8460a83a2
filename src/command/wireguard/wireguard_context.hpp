#pragma once
// What a WireGuard refresh needs from the agent: the cloud, the interface's configuration file and the pause
// between taking the interface down and writing its new configuration.

#include "api/cloud_context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tarnoki::parts::cc {

inline constexpr std::string_view CC_LOG_TARGET = "tarnoki::parts::cc";
inline constexpr std::string_view WIREGUARD_INTERFACE = "velkora0";
inline constexpr std::string_view WIREGUARD_CONFIG_PATH = "/etc/wireguard/velkora0.conf";

// How long each command of an interface restart may take before its process group is killed.
struct WireguardCommandLimits {
    std::chrono::steady_clock::duration wg_quick = std::chrono::seconds(60);
    std::chrono::steady_clock::duration other = std::chrono::seconds(10);
};

struct WireguardContext {
    api::CloudContext cloud;
    std::filesystem::path config_file{WIREGUARD_CONFIG_PATH};
    // Lets wg-quick finish tearing the interface down before its file changes.
    std::chrono::steady_clock::duration settle_wait = std::chrono::seconds(5);
    WireguardCommandLimits command_limits;
    // The device's clock, for the early-morning quiet window.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tarnoki::parts::cc
