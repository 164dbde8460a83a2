#pragma once
// The self-update command. The agent cannot replace itself from inside its own service, which the update stops and
// starts, so it writes the built-in updater script out and hands it to systemd as a transient unit of its own.

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

inline constexpr std::string_view SELF_UPDATE_SCRIPT_PATH = "/tmp/velkora_auto_update.sh";

struct SelfUpdateContext {
    std::string upgrade_check_base_url;
    std::string release_signing_key;  // PEM; the updater installs only releases signed with its private half
};

// "velkora-auto-update-<pid>-<milliseconds since the Unix epoch>", 0 for a clock before the epoch.
std::string self_update_unit_name(long pid, std::chrono::system_clock::time_point now);

// Writes `content` as a new file at `path`: whatever is there is removed first (a link or a directory with all it
// holds, no link followed), the file is created exclusively without following a link, and only its owner may write
// it (mode 0644).
common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content);

// Writes the updater script, makes it executable and starts it with "systemd-run"; every outcome is logged. Blocks
// while "chmod" and "systemd-run" run; "systemd-run" returns once the unit has started.
void handle_self_update_message(const SelfUpdateContext& context);

}  // namespace tarnoki::parts::cc
