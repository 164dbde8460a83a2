#include "web/visible_apps.hpp"

#include "common/docker/client.hpp"
#include "common/json_record.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::web {
namespace {

using nlohmann::json;
constexpr std::string_view TARGET = "tarnoki::web_server";

// Engine texts are repaired first, so the writer never meets invalid UTF-8.
json text(std::string_view value) { return common::utf8_repair(value); }

json label_text(const json& labels, const char* name, std::string_view fallback) {
    const auto found = labels.find(name);
    if (found == labels.end() || !found->is_string()) return text(fallback);
    return text(found->get_ref<const std::string&>());
}

// Texts as JSON arrays and objects, which also keeps any control character of a name or label out of the line.
std::string loggable(const json& value) { return common::to_compact_text(value); }

}  // namespace

boost::asio::awaitable<common::Result<std::string>> get_visible_apps_json(boost::asio::any_io_executor executor,
                                                                          AppSources sources) {
    common::docker::DockerClient docker(executor,
                                        sources.docker_socket.value_or(common::docker::default_socket_path()));
    auto listed = co_await docker.list_running_containers();
    // The client only prepares, so it cannot fail; an engine that is gone shows in the listing.
    if (!listed) co_return common::make_error(common::format("Failed to list containers: {}", listed.error().display()));

    json list = json::array();
    for (const auto& container : *listed) {
        const json* labels = nullptr;
        if (const auto found = container.raw.find("Labels"); found != container.raw.end() && found->is_object()) {
            labels = &*found;
        }
        if (labels == nullptr) {
            json names = json::array();
            for (const auto& name : container.names) names.push_back(text(name));
            LOG_ERROR(TARGET, "Container skipped (no labels): {}", loggable(names));
            continue;
        }
        const auto url = labels->find("plq.app.appUrl");
        const auto visible = labels->find("plq.app.isVisible");
        if (url == labels->end() || visible == labels->end() || !url->is_string() || !visible->is_string()) {
            LOG_ERROR(TARGET, "Container skipped due to missing required labels: {}", loggable(*labels));
            continue;
        }
        list.push_back(json{{"appIcon", label_text(*labels, "plq.app.appIcon", "none")},
                            {"appUrl", text(url->get_ref<const std::string&>())},
                            {"isVisible", visible->get_ref<const std::string&>() == "true"},
                            {"name", label_text(*labels, "plq.app.appName", "Unnamed")}});
    }

    std::optional<std::string> device_name;
    try {
        device_name = parts::config::AgentConfig(sources.config_path).get_device_name();
    } catch (const parts::config::ConfigUnavailable& e) {
        // Short of descriptors or memory: this answer fails, as a listing would.
        co_return common::make_error(e.what());
    }
    // nlohmann's objects keep their keys in byte order, as the page's answer wants them.
    const json answer{{"apps", {{"deviceName", text(device_name.value_or("Velkora"))}, {"list", std::move(list)}}}};
    co_return answer.dump();
}

}  // namespace tarnoki::web
