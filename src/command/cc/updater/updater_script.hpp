#pragma once
// The updater script built into the agent: a bash script that a transient systemd unit runs to replace the agent
// with the latest signed release (updater/velkora_auto_update.sh).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

// What one update may take. The agent always writes these values; only tests shorten them. They are written into
// the script, so nothing in the unit's environment can change them.
struct UpdaterLimits {
    std::chrono::seconds check_time{60};        // the update check, and the release's signature
    std::chrono::seconds download_time{1800};   // the release
    std::chrono::seconds lock_wait{600};        // for another update to finish
    std::chrono::seconds active_check_delay{15};  // after the start, the service must still be active this much later
    std::uint64_t max_download = 256ULL << 20;  // bytes, a multiple of 1024 (the file size limit counts KiB)
};

// The script as built in, with its placeholders "{{UPGRADE_CHECK_HOST}}", "{{RELEASE_SIGNING_KEY}}" and one for
// each limit.
std::string_view updater_script_template();

// The script with the update-check base address, the release-signing public key (PEM) and the limits put in. The
// two texts stand inside single quotes in the script, so a quote in them is written as '\'' and stays data.
std::string updater_script(std::string_view upgrade_check_base_url, std::string_view release_signing_key,
                           const UpdaterLimits& limits = {});

}  // namespace tarnoki::parts::cc
