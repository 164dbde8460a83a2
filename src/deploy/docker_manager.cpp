/*
 * Lists, finds, starts, stops, removes and pulls program containers through the Docker Engine
 * client, as asio coroutines that return errors as values. Starting, stopping and removing share
 * one path: look the container up by name, end early if there is nothing to do, ask for a log
 * refresh through the shared flag, then send the engine's request. The flag must be set before the
 * request, while the container is still as it was found. Starting and stopping are one coroutine
 * told apart by a bool, and a start also rewrites the stored log position. Pulling stands apart:
 * it looks up no container and does not touch the flag.
 */
#include "deploy/docker_manager.hpp"

#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/pause.hpp"
#include "common/rfc3339.hpp"
#include "core/logging.hpp"
#include "deploy/pull/pull_response.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tarnoki::parts::deploy::docker {

namespace asio = boost::asio;
using common::docker::ContainerSummary;

namespace {

// The lock is taken and given up inside this coroutine, so it is not held while the caller goes on
// to wait or to talk to the engine. Whatever value the flag had is overwritten, so asking twice is
// the same as asking once.
asio::awaitable<void> request_log_refresh(const cc::SharedRefreshProgramLogs& refresh) {
    auto flag = co_await refresh->lock();
    *flag = cc::RefreshProgramLogs::Requested;
}

// A missing state counts as not stopped, and so does any other state, "paused" for example, so a
// stop request is still sent for them.
bool is_stopped_state(const std::optional<std::string>& state) {
    return state && (*state == "created" || *state == "exited" || *state == "dead");
}

std::string current_unix_micros() {
    return std::to_string(common::to_unix_micros(common::to_utc_time(std::chrono::system_clock::now())));
}

// A stop or a start: a container missing or already where it leads is left alone; otherwise the log refresh is asked
// for before the engine's request. A started container's log position is reset.
asio::awaitable<DockerResult<ContainerLifecycleOutcome>> change_state(
    DockerManager& manager, std::string name, cc::SharedRefreshProgramLogs refresh, bool start,
    const std::filesystem::path& programs_directory) {
    // The manager and the directory are held by reference across every co_await below, so both
    // must outlive the awaitable; the name and the flag are by value and live in this coroutine's
    // frame.
    auto found = co_await manager.find_container_by_name(name);
    if (!found) co_return found.error();
    if (!*found) {
        LOG_INFO(kLogTarget, "No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    // The state is optional: when it is missing, neither test holds and the request goes out,
    // leaving the decision to the engine.
    if (start ? (*found)->state == "running" : is_stopped_state((*found)->state)) {
        LOG_INFO(kLogTarget, "Container with name {} is already {}.", name, start ? "running" : "stopped");
        co_return start ? ContainerLifecycleOutcome::AlreadyRunning : ContainerLifecycleOutcome::AlreadyStopped;
    }
    co_await request_log_refresh(refresh);
    LOG_INFO(kLogTarget, "Container with name {} exists, {}.", name, start ? "starting" : "stopping");

    // An engine that answers 304 (already so) saw the container get there between our look and our request.
    auto& engine = manager.client();
    // Named before co_await: g++ 12 destroys the frame twice when co_await takes a conditional of two calls.
    auto request = start ? engine.start_container(name) : engine.stop_container(name);
    // An asio awaitable can be moved but not copied, hence the move from the named variable.
    auto changed = co_await std::move(request);
    if (!changed) {
        LOG_ERROR(kLogTarget, "Failed to {} container {}: {}", start ? "start" : "stop", name,
                  changed.error().display());
        co_return changed.error();
    }
    if (!start) {
        LOG_INFO(kLogTarget, "Successfully stopped container {}.", name);
        co_return ContainerLifecycleOutcome::Stopped;
    }

    // The next run of the log shipper tails the container from now, so earlier runs' output is not sent again.
    namespace logs = cc::program_logs;
    // Done only after the engine accepted the start, so a failed start leaves the stored position
    // as it was. Positions that cannot be loaded are replaced by a fresh set; otherwise just this
    // program's entry changes.
    auto saved = logs::LogPositions::update(name, programs_directory, [&](auto loaded) {
        std::optional<logs::LogPositions> positions = loaded ? std::move(*loaded) : logs::LogPositions::fresh();
        positions->set_position(name, current_unix_micros());
        return positions;
    });
    // The container is already running here, so a failed save is only logged and the outcome stays
    // Started.
    if (!saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", name, saved.error().message);
    }
    LOG_INFO(kLogTarget, "Successfully started container {}.", name);
    co_return ContainerLifecycleOutcome::Started;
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a case.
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
        // With "/abc" the first other character is at 1, which gives "abc". With "//" or an empty
        // name the search gives npos, and substr would throw on it; min turns it into the size,
        // which gives an empty name.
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
    // The engine lists names with a leading "/". All names of a container are compared here, while
    // list_containers keys by the first one only, so a container can be found under a name that
    // the list does not show.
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
    // Unlike a stop, removal does not look at the container's state: a running one and an exited
    // one take the same path, including the wait.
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
    // The container still exists during this wait, so its output can still be read after the
    // refresh was asked for. The coroutine is suspended and does not block its thread.
    co_await common::pause(options_.removal_wait);

    // With force the engine also removes a running container, so no stop is needed first.
    // Anonymous volumes stay behind.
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
    // Not a coroutine itself: it hands on change_state's awaitable, which refers to this manager
    // and its options. The manager must therefore live until the awaitable has finished.
    return change_state(*this, std::move(name), std::move(refresh), false, options_.programs_directory);
}

asio::awaitable<DockerResult<ContainerLifecycleOutcome>> DockerManager::start_container(
    std::string name, cc::SharedRefreshProgramLogs refresh) {
    return change_state(*this, std::move(name), std::move(refresh), true, options_.programs_directory);
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image(std::string image_name, std::string registry_host,
                                                              std::string user_name, std::string password) {
    std::string reference = registry_host + image_name;
    LOG_INFO(kLogTarget, "Attempting to pull image: {}", image_name);
    const nlohmann::json credentials = {
        {"username", std::move(user_name)}, {"password", std::move(password)}, {"serveraddress", registry_host}};
    // The engine takes registry credentials as URL-safe base64 of a JSON object. This is an
    // encoding, not encryption, so the text is as secret as the password and must stay out of the
    // logs.
    std::string auth = common::base64_encode(common::to_compact_text(credentials), common::Base64Alphabet::UrlSafe);

    auto pulled = co_await docker_.pull_image(std::move(reference), std::move(auth));
    // image_name was copied into the reference, not moved, because it is still needed for this log
    // line.
    log_pull_outcome(image_name, pulled);
    co_return pulled;
}

}  // namespace tarnoki::parts::deploy::docker
