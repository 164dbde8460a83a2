#pragma once
// What an image pull authenticates with, named after the Docker Engine API's registry authentication object.

#include <optional>
#include <string>

namespace tarnoki::parts::deploy {

struct RegistryCredentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> auth;
    std::optional<std::string> email;
    std::optional<std::string> serveraddress;
    std::optional<std::string> identitytoken;
    std::optional<std::string> registrytoken;

    friend bool operator==(const RegistryCredentials&, const RegistryCredentials&) = default;
};

}  // namespace tarnoki::parts::deploy
