#include "deploy/pull/registry_auth_header.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <utility>

namespace tarnoki::parts::deploy::docker {

void insert_string(nlohmann::json& map, std::string_view key, const std::optional<std::string>& value) {
    if (value) map[std::string(key)] = *value;
}

common::Result<std::string> registry_auth_header(const RegistryCredentials& credentials) {
    const bool with_auth = !credentials.username || !credentials.password;
    const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
        {"username", &credentials.username},
        {"password", &credentials.password},
        {"email", &credentials.email},
        {"serveraddress", &credentials.serveraddress},
        {"identitytoken", &credentials.identitytoken},
        {"registrytoken", &credentials.registrytoken},
        {"auth", with_auth ? &credentials.auth : nullptr},
    };
    // nlohmann's object keeps its members sorted by key, and its strict writer would throw on bad UTF-8 after
    // quoting the offending byte; checking first keeps every byte of a secret out of the failure.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) {
        if (value == nullptr) continue;
        if (*value && !common::utf8_is_valid(**value)) {
            return common::make_error("the registry credentials' " + std::string(key) + " is not valid UTF-8");
        }
        insert_string(object, key, *value);
    }
    return common::base64_encode(object.dump(), common::Base64Alphabet::UrlSafe);
}

}  // namespace tarnoki::parts::deploy::docker
