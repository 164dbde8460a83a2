#pragma once
// The apps of the local web page: the running containers that carry the app labels, with the device's name.

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tarnoki::web {

struct AppSources {
    std::optional<std::filesystem::path> docker_socket;  // none: the local default, chosen at each request
    std::filesystem::path config_path = "config/default.yml";
};

// {"apps":{"deviceName":...,"list":[{"appIcon":...,"appUrl":...,"isVisible":...,"name":...},...]}}, compact, in
// the engine's order. Containers without the two required labels are logged and left out. The error is the whole
// text the caller logs.
boost::asio::awaitable<common::Result<std::string>> get_visible_apps_json(boost::asio::any_io_executor executor,
                                                                          AppSources sources);

}  // namespace tarnoki::web
