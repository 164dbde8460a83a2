/*
 * Takes one decoded command payload, picks the handler by its `type` and runs it. Handlers report
 * nothing back, so the caller cannot tell a failed command from a successful one unless an
 * exception escapes. Text that is not JSON and unknown types are logged, while a payload that is
 * no object or has no string `type` is dropped silently.
 */
#include "command/cc/dispatcher.hpp"

#include "command/cc/program_control.hpp"
#include "command/cc/self_update.hpp"
#include "command/overview/program_state.hpp"
#include "command/wireguard/wireguard_refresh.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "deploy/manifest.hpp"
#include "deploy/service.hpp"
#include "logs/send_log.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnoki::parts::cc {
namespace asio = boost::asio;

asio::awaitable<void> parse_and_switch_message(std::string payload_text,
                                               channel_manager::manager::SharedChannelManager channels,
                                               SharedRefreshProgramLogs refresh, SharedCommandContext context) {
    auto parsed = common::parse_json(payload_text);
    if (!parsed) {
        LOG_ERROR(kCcTarget, "A malformed message arrived.");
        co_return;
    }
    nlohmann::json& payload = *parsed;
    if (!payload.is_object()) co_return;
    const auto type_member = payload.find("type");
    if (type_member == payload.end() || !type_member->is_string()) co_return;
    const std::string type = type_member->get<std::string>();
    const auto data_member = payload.find("data");
    // Moved out, so `payload` must not be read for it afterwards. Without a `data` member the
    // handlers get JSON null and have to cope with it themselves.
    nlohmann::json data = data_member == payload.end() ? nlohmann::json() : std::move(*data_member);

    // Just one branch runs, so each may move the shared arguments away.
    if (type == "deploy:advise") {
        co_await handle_deployment_advise_message(std::move(data), std::move(channels), std::move(refresh),
                                                  std::move(context));
    } else if (type == "request:stop-program") {
        co_await handle_stop_program_message(std::move(data), std::move(refresh), std::move(context));
    } else if (type == "request:start-program") {
        co_await handle_start_program_message(std::move(data), std::move(refresh), std::move(context));
    } else if (type == "request:remove-program") {
        co_await handle_remove_program_message(std::move(data), std::move(refresh), std::move(context));
    } else if (type == "request:program-overview") {
        co_await handle_request_program_overview_message(context->overview);
    } else if (type == "wireguard:let-latest-config") {
        // Not a coroutine, so it cannot ask for the executor itself and is given this one's.
        handle_request_to_get_latest_wireguard_config(co_await asio::this_coro::executor, context->wireguard);
    } else if (type == "request:self-update") {
        handle_self_update_message(context->self_update);
    } else {
        LOG_ERROR(kCcTarget, "A message with an unsupported type arrived.");
    }
}

// Reads the manifest and runs the deployment. A manifest that cannot be read is logged and ends
// the handler normally, so the message is treated like one that was carried out.
asio::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                       channel_manager::manager::SharedChannelManager channels,
                                                       SharedRefreshProgramLogs refresh,
                                                       SharedCommandContext context) {
    auto manifest = manifest::read_deployment_manifest(data);
    if (!manifest) {
        LOG_ERROR(kCcTarget, "Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    LOG_INFO(kCcTarget, "Parsing manifest as part of advisory to start deployment.");
    deploy::service::DeploymentService service(co_await asio::this_coro::executor,
                                               program_logs::make_program_log_sink(std::move(channels)),
                                               std::move(refresh), context->deployment);
    // Awaited in place, which keeps the local service alive until the deployment call ends; the
    // receiver reads no further command before that.
    co_await service.deploy(std::move(*manifest));
}

}  // namespace tarnoki::parts::cc
