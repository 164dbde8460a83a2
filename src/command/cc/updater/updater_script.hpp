#pragma once
// The updater script built into the agent: a bash script that a transient systemd unit runs to replace the agent
// with the latest signed release (updater/velkora_auto_update.sh).

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

// The script as built in, with its placeholders "{{UPGRADE_CHECK_HOST}}" and "{{RELEASE_SIGNING_KEY}}".
std::string_view updater_script_template();

// The script with the update-check base address and the release-signing public key (PEM) put in. Both stand
// inside single quotes in the script, so a quote in them is written as '\'' and stays data.
std::string updater_script(std::string_view upgrade_check_base_url, std::string_view release_signing_key);

}  // namespace tarnoki::parts::cc
