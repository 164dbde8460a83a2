#pragma once
// The values the agent is shipped with. They are fixed at build time (CMake cache variables) and handed to
// components by parameter, so tests can point components elsewhere without a different production binary.

#include <string>

namespace tarnoki::core {

struct Settings {
    std::string api_base_url;
    std::string consumer_base_url;
    std::string producer_base_url;
    std::string upgrade_check_base_url;
    std::string docker_hub_server_address;
    std::string device_id_key;  // key of the device identifier's keyed hash
    std::string release_signing_key;  // the public key (Ed25519, PEM) that releases are signed with
};

// The built-in settings of this build.
const Settings& builtin_settings();

}  // namespace tarnoki::core
