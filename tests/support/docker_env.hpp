#pragma once
// The Docker Engine and registry that tests/env/with-docker-env.sh starts for the tests, as it describes them in
// VELKORA_TEST_* environment variables.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnoki::testing {

struct DockerTestEnv {
    std::filesystem::path socket;  // the engine's API socket
    std::string registry;          // "127.0.0.1:PORT", plain HTTP with a user and password
    std::string user;
    std::string password;
    std::string image;           // in the engine already: "velkora-test/busybox:1"
    std::string registry_image;  // only in the registry: "127.0.0.1:PORT/velkora-test/busybox:1"

    // Empty unless every variable is set and not empty.
    static std::optional<DockerTestEnv> from_environment() {
        DockerTestEnv env;
        const std::pair<const char*, std::string*> variables[] = {
            {"VELKORA_TEST_REGISTRY", &env.registry},
            {"VELKORA_TEST_REGISTRY_USER", &env.user},
            {"VELKORA_TEST_REGISTRY_PASSWORD", &env.password},
            {"VELKORA_TEST_IMAGE", &env.image},
            {"VELKORA_TEST_REGISTRY_IMAGE", &env.registry_image},
        };
        for (const auto& [name, value] : variables) {
            const char* text = std::getenv(name);
            if (text == nullptr || *text == '\0') return std::nullopt;
            *value = text;
        }
        const char* socket = std::getenv("VELKORA_TEST_DOCKER_SOCKET");
        if (socket == nullptr || *socket == '\0') return std::nullopt;
        env.socket = socket;
        return env;
    }
};

}  // namespace tarnoki::testing
