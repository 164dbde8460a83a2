/*
 * Produces one status report in two stages: the first joins the Docker engine's containers with
 * the cloud's program list, the second posts the result. The handler at the end chains them and
 * skips the post when the first stage gave nothing. Each stage builds its own API client from a
 * cloud context that it takes over, so the handler has to hold one for each.
 */
#include "command/overview/program_state.hpp"

#include "api/add_build_log.hpp"
#include "api/agent_api.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "deploy/docker_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tarnoki::parts::cc::program_state {

namespace asio = boost::asio;
using deploy::docker::DockerManager;
using errors::ErrorCode;

namespace {

DockerManager make_docker_manager(asio::any_io_executor executor, const std::optional<std::filesystem::path>& socket) {
    if (!socket) return DockerManager::local(std::move(executor));
    return DockerManager(common::docker::DockerClient(std::move(executor), *socket));
}

}  // namespace

asio::awaitable<std::optional<ProgramOverviewResponse>> send_local_program_state_to_cloud(
    OverviewSettings settings) {
    const auto executor = co_await asio::this_coro::executor;

    DockerManager docker = make_docker_manager(executor, settings.docker_socket);
    auto containers = co_await docker.list_containers();
    if (!containers) {
        LOG_ERROR(kLogTarget, "Could not list the local containers: {}", containers.error().display());
        co_return std::nullopt;
    }

    // `settings` is this coroutine's own copy and its socket path has already been used, so the
    // cloud part can be moved out here.
    api::AgentApi api(executor, std::move(settings.cloud));
    auto programs = co_await api.get_device_programs();
    if (!programs) {
        LOG_ERROR(kLogTarget, "Could not get remote state, so didn't check local program state.");
        co_return std::nullopt;
    }
    co_return make_program_overview(programs->programs, *containers);
}

asio::awaitable<void> push_local_programs_state_to_cloud(api::CloudContext cloud,
                                                         ProgramOverviewResponse overview) {
    api::AgentApi api(co_await asio::this_coro::executor, std::move(cloud));
    auto request = api.request(boost::beast::http::verb::post, kReportStatusPath, true);
    request.body = to_json_text(overview);
    auto response = co_await api.client().send_head_first(std::move(request));
    // Without an answer there is nothing to say; the next report is a fresh one anyway.
    if (!response || response->status == 200) co_return;
    // The body can fail separately from the head. The error line is then still written, with an
    // empty text at its end.
    const std::string text =
        response->body ? api::body_text(*response->body, response->header("Content-Type").value_or("")) : "";
    LOG_ERROR(kLogTarget, "{} - {}. {}", errors::code_text(ErrorCode::LocalStateNotifyFailed),
              errors::to_text(ErrorCode::LocalStateNotifyFailed), text);
}

}  // namespace tarnoki::parts::cc::program_state

namespace tarnoki::parts::cc {

boost::asio::awaitable<void> handle_request_program_overview_message(program_state::OverviewSettings settings) {
    // Copied before `settings` is moved into the first stage; taken afterwards, it would be a
    // moved-from context.
    api::CloudContext cloud = settings.cloud;
    auto overview = co_await program_state::send_local_program_state_to_cloud(std::move(settings));
    // Only a missing overview stops here, its cause already logged. One with no programs is still
    // sent, as {"programs":[]}, which tells the cloud that the list was empty.
    if (!overview) co_return;
    program_state::ProgramOverviewResponse built = std::move(*overview);
    co_await program_state::push_local_programs_state_to_cloud(std::move(cloud), std::move(built));
}

}  // namespace tarnoki::parts::cc
