#pragma once
// What a cloud API call needs from the agent: where the cloud is, where the configuration and the device facts
// come from, and how the HTTP client is set up. Built from the built-in settings in production; tests point it at
// their own servers and files.

#include "common/http/client.hpp"
#include "core/config.hpp"
#include "core/device_facts.hpp"
#include "core/settings.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnoki::parts::api {

struct DeviceFactPaths {
    std::filesystem::path ostype = OSTYPE_PATH;
    MachineFactSources machine;
    std::filesystem::path boot_dir = "/boot";
};

struct CloudContext {
    std::string api_base_url;
    std::string device_id_key;
    std::filesystem::path config_path{config::DEFAULT_CONFIG_PATH};
    DeviceFactPaths device_facts;
    common::http::ClientOptions client;
    // The authorization's limit on the whole exchange.
    std::chrono::steady_clock::duration authorize_timeout = std::chrono::seconds(30);
    // Other calls fail after this long without a byte either way.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);

    static CloudContext from_settings(const core::Settings& settings) {
        CloudContext context;
        context.api_base_url = settings.api_base_url;
        context.device_id_key = settings.device_id_key;
        return context;
    }
};

}  // namespace tarnoki::parts::api
