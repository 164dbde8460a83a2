#pragma once
// Kernel facts sent with every authorization.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnoki::parts::system_info {

struct UnameInfo {
    std::string description;  // "uname -a", line feed included
    std::string release;      // "uname -r", line feed included
};

// Fails only when "uname" cannot be started; its exit status and standard error are not looked at.
common::Result<UnameInfo> get_uname_info();

// The kernel's build configuration, "<boot_dir>/config-" followed by the trimmed release.
common::Result<std::string> get_kernel_config(std::string_view release,
                                              const std::filesystem::path& boot_dir = "/boot");

}  // namespace tarnoki::parts::system_info
