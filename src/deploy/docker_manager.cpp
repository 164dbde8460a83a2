#include "deploy/docker_manager.hpp"

#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/rfc3339.hpp"
#include "core/logging.hpp"
#include "deploy/pull/pull_response.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tarnoki::parts::deploy::docker {

namespace asio = boost::asio;
using common::docker::ContainerSummary;

namespace {

asio::awaitable<void> request_log_refresh(const cc::SharedRefreshProgramLogs& refresh) {
    auto flag = co_await refresh->lock();
    *flag = cc::RefreshProgramLogs::Requested;
}

bool is_stopped_state(const std::optional<std::string>& state) {
    return state && (*state == "created" || *state == "exited" || *state == "dead");
}

std::string current_unix_micros() {
    return std::to_string(common::to_unix_micros(common::to_utc_time(std::chrono::system_clock::now())));
}

}  // namespace

std::string_view debug_name(ContainerLifecycleOutcome outcome) {
    switch (outcome) {
        case ContainerLifecycleOutcome::Started: return "Started";
        case ContainerLifecycleOutcome::Stopped: return "Stopped";
        case ContainerLifecycleOutcome::AlreadyRunning: return "AlreadyRunning";
        case ContainerLifecycleOutcome::AlreadyStopped: return "AlreadyStopped";
        case ContainerLifecycleOutcome::NotFound: return "NotFound";
    }
    return "Unknown";
}

DockerManager::DockerManager(common::docker::DockerClient client, DockerManagerOptions options)
    : docker_(std::move(client)), options_(std::move(options)) {}

DockerManager DockerManager::local(asio::any_io_executor executor, DockerManagerOptions options) {
    return DockerManager(common::docker::DockerClient(std::move(executor), common::docker::default_socket_path()),
                         std::move(options));
}

asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() {
    auto listed = co_await docker_.list_containers();
    if (!listed) co_return listed.error();
    std::map<std::string, ProgramStatus> programs;
    for (const ContainerSummary& entry : *listed) {
        if (entry.names.empty() || !entry.state) continue;
        const std::string& first = entry.names.front();
        std::string name = first.substr(std::min(first.find_first_not_of('/'), first.size()));
        if (programs.contains(name)) continue;
        programs.emplace(name, ProgramStatus{name, *entry.state, entry.created});
    }
    co_return programs;
}

asio::awaitable<DockerResult<std::optional<ContainerSummary>>> DockerManager::find_container_by_name(
    std::string name) {
    auto listed = co_await docker_.list_containers();
    if (!listed) co_return listed.error();
    const std::string key = "/" + name;
    for (ContainerSummary& entry : *listed) {
        if (std::find(entry.names.begin(), entry.names.end(), key) != entry.names.end()) {
            co_return std::optional<ContainerSummary>(std::move(entry));
        }
    }
    co_return std::optional<ContainerSummary>();
}

asio::awaitable<DockerResult<void>> DockerManager::remove_container(std::string name,
                                                                    cc::SharedRefreshProgramLogs refresh) {
    LOG_INFO(kLogTarget, "Attempting to remove container {}.", name);
    auto found = co_await find_container_by_name(name);
    if (!found) co_return found.error();
    if (!*found) {
        LOG_INFO(kLogTarget, "No container with name {} found.", name);
        co_return DockerResult<void>();
    }
    LOG_INFO(kLogTarget, "Container with name {} exists, starting removal.", name);
    co_await request_log_refresh(refresh);

    // The line has always said 8 seconds; what it announces is the fixed wait.
    LOG_INFO(kLogTarget, "Mandatory sleep of 8 seconds");
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.removal_wait);
    co_await timer.async_wait(asio::use_awaitable);

    auto removed = co_await docker_.remove_container(name, {.force = true, .remove_volumes = false});
    if (!removed) {
        LOG_ERROR(kLogTarget, "Failed to remove container {}: {}", name, removed.error().display());
        co_return removed.error();
    }
    LOG_INFO(kLogTarget, "Successfully removed container {}.", name);
    co_return DockerResult<void>();
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::stop_container(
    std::string name, cc::SharedRefreshProgramLogs refresh) {
    auto found = co_await find_container_by_name(name);
    if (!found) co_return found.error();
    if (!*found) {
        LOG_INFO(kLogTarget, "No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    if (is_stopped_state((*found)->state)) {
        LOG_INFO(kLogTarget, "Container with name {} is already stopped.", name);
        co_return ContainerLifecycleOutcome::AlreadyStopped;
    }
    co_await request_log_refresh(refresh);
    LOG_INFO(kLogTarget, "Container with name {} exists, stopping.", name);

    // An engine that answers "already stopped" (304) saw the container stop between our look and our request.
    auto stopped = co_await docker_.stop_container(name);
    if (!stopped) {
        LOG_ERROR(kLogTarget, "Failed to stop container {}: {}", name, stopped.error().display());
        co_return stopped.error();
    }
    LOG_INFO(kLogTarget, "Successfully stopped container {}.", name);
    co_return ContainerLifecycleOutcome::Stopped;
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(
    std::string name, cc::SharedRefreshProgramLogs refresh) {
    auto found = co_await find_container_by_name(name);
    if (!found) co_return found.error();
    if (!*found) {
        LOG_INFO(kLogTarget, "No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    if ((*found)->state == "running") {
        LOG_INFO(kLogTarget, "Container with name {} is already running.", name);
        co_return ContainerLifecycleOutcome::AlreadyRunning;
    }
    co_await request_log_refresh(refresh);
    LOG_INFO(kLogTarget, "Container with name {} exists, starting.", name);

    auto started = co_await docker_.start_container(name);
    if (!started) {
        LOG_ERROR(kLogTarget, "Failed to start container {}: {}", name, started.error().display());
        co_return started.error();
    }

    // The next run of the log shipper tails the container from now, so earlier runs' output is not sent again.
    namespace logs = cc::program_logs;
    auto saved = logs::LogPositions::update(name, options_.programs_directory, [&](auto loaded) {
        std::optional<logs::LogPositions> positions = loaded ? std::move(*loaded) : logs::LogPositions::fresh();
        positions->set_position(name, current_unix_micros());
        return positions;
    });
    if (!saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", name, saved.error().message);
    }
    LOG_INFO(kLogTarget, "Successfully started container {}.", name);
    co_return ContainerLifecycleOutcome::Started;
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image(std::string image_name, std::string registry_host,
                                                              std::string user_name, std::string password) {
    std::string reference = registry_host + image_name;
    LOG_INFO(kLogTarget, "Attempting to pull image: {}", image_name);
    const nlohmann::json credentials = {
        {"username", std::move(user_name)}, {"password", std::move(password)}, {"serveraddress", registry_host}};
    std::string auth = common::base64_encode(common::to_compact_text(credentials), common::Base64Alphabet::UrlSafe);

    auto pulled = co_await docker_.pull_image(std::move(reference), std::move(auth));
    log_pull_outcome(image_name, pulled);
    co_return pulled;
}

}  // namespace tarnoki::parts::deploy::docker
