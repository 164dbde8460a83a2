#pragma once
// The operating system and the device identifier sent with every authorization. Both are fatal when unavailable.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnoki::parts::api {

inline constexpr std::string_view OSTYPE_PATH = "/proc/sys/kernel/ostype";

// "linux" or "windows" from the kernel's type, without its line feed.
common::Result<std::string> read_operating_system_name(const std::filesystem::path& ostype_path = OSTYPE_PATH);
// The same, ending the process on failure.
std::string get_operating_system_name(const std::filesystem::path& ostype_path = OSTYPE_PATH);

// Where the device identifier's inputs come from.
struct MachineFactSources {
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path cpu_present = "/sys/devices/system/cpu/present";
    std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
    std::filesystem::path etc_machine_id = "/etc/machine-id";
};

// Physical cores: distinct (physical id, core id) pairs of cpuinfo, else the present CPUs, else "2".
std::string physical_core_count(const MachineFactSources& sources);
// "vendor_id" of cpuinfo, or the vendor that an ARM "CPU implementer" code names; empty when unknown.
std::string processor_vendor(const MachineFactSources& sources);

// 64 lower-case hex digits: HMAC-SHA256 over core count, vendor and machine id, keyed with `key`.
// The error is the description of what was missing.
common::Result<std::string> compute_machine_id(std::string_view key, const MachineFactSources& sources = {});
// The same, ending the process on failure.
std::string get_machine_id(std::string_view key, const MachineFactSources& sources = {});

}  // namespace tarnoki::parts::api
