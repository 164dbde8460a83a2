#pragma once
// A handle on one reading of the YAML configuration file. Built afresh at every use so edits take effect at once.

#include "common/result.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnoki::parts::config {

inline constexpr std::string_view DEFAULT_CONFIG_PATH = "config/default.yml";
inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8523;

// The file could not be read because the process or the system is short of descriptors or memory. The file may
// well be fine, so this is no reason to end the agent: only the operation that needed the file fails, and its task
// logs the reason.
class ConfigUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a reading of the file failed.
struct LoadFailure {
    bool shortage = false;  // out of descriptors or memory (EMFILE, ENFILE, ENOMEM), not the file's fault
    std::string message;
};

// Called by value() on a failed load; found by argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const LoadFailure& failure, const boost::source_location&) {
    throw std::runtime_error(failure.message);
}

// The errors of open and read that say the process or the system is short of resources.
bool is_resource_shortage(int err) noexcept;

class AgentConfig {
public:
    // Reads "config/default.yml" relative to the working directory; a missing or malformed file is fatal, a file
    // that cannot be read for want of descriptors or memory throws ConfigUnavailable.
    AgentConfig();
    explicit AgentConfig(std::filesystem::path path);

    // The same reading without the fatal exit: the error says why the file is unusable.
    static boost::system::result<AgentConfig, LoadFailure> load(std::filesystem::path path);

    std::string get_agent_id() const;      // fatal when absent or not text
    std::string get_agent_secret() const;  // fatal when absent or not text
    std::optional<std::string> get_device_name() const;
    std::uint16_t get_http_port() const;  // 1..65535, else 8523

    // Replaces the file with this handle's content plus `device_name`; fatal on every failure.
    // The handle itself keeps its old content.
    void set_device_name(std::string_view name) const;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    AgentConfig(std::filesystem::path path, YAML::Node root) : path_(std::move(path)), root_(std::move(root)) {}

    std::optional<std::string> text_value(std::string_view key) const;

    std::filesystem::path path_;
    YAML::Node root_;  // a mapping, or null for an empty file
};

// The whole file text with `device_name` set, keys in their old order, quoted scalars kept quoted.
// Errors carry the report tail of the failed step.
common::Result<std::string> render_with_device_name(const YAML::Node& root, std::string_view name);

// Reads an integer the way the port is read: optional sign, decimal digits, signed 64-bit.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) noexcept;

}  // namespace tarnoki::parts::config
