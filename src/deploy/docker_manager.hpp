#pragma once
// The agent's handle on the device's Docker Engine for program containers, which are always addressed by their
// name (the program id). Made for one use: a fresh client per command, deployment or report.

#include "common/docker/client.hpp"
#include "common/result.hpp"
#include "core/cc_global.hpp"
#include "deploy/registry_credentials.hpp"
#include "logs/log_positions.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::deploy::docker";

template <class T>
using DockerResult = common::docker::DockerResult<T>;

struct ProgramStatus {
    std::string name;  // first listed name, leading "/" removed
    std::string state;
    std::optional<std::int64_t> created;  // seconds since the Unix epoch
    friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The value's bare name, e.g. "AlreadyRunning".
std::string_view debug_name(ContainerLifecycleOutcome outcome);
inline std::ostream& operator<<(std::ostream& out, ContainerLifecycleOutcome outcome) {
    return out << debug_name(outcome);
}

struct DockerManagerOptions {
    // Between deciding to remove a container and deleting it.
    std::chrono::steady_clock::duration removal_wait = std::chrono::seconds(10);
    // Where a started container's log position is reset.
    std::filesystem::path programs_directory{constants::PROGRAMS_DIRECTORY};
    // The engine socket of the pull with credentials, which never follows DOCKER_HOST.
    std::filesystem::path registry_auth_pull_socket{common::docker::kEngineSocketPath};
};

class DockerManager {
public:
    explicit DockerManager(common::docker::DockerClient client, DockerManagerOptions options = {});
    // A client of the engine at its local default address.
    static DockerManager local(boost::asio::any_io_executor executor, DockerManagerOptions options = {});

    // The engine client underneath, for requests that need no state rules.
    common::docker::DockerClient& client() { return docker_; }

    // Keyed by name; the first listed container with a name wins, entries without names or state are left out.
    boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers();
    // The first container one of whose names is exactly "/" + name.
    boost::asio::awaitable<DockerResult<std::optional<common::docker::ContainerSummary>>> find_container_by_name(
        std::string name);

    // An absent container is success. The flag is set only when there is a container to act on.
    boost::asio::awaitable<DockerResult<void>> remove_container(std::string name, cc::SharedRefreshProgramLogs refresh);
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(
        std::string name, cc::SharedRefreshProgramLogs refresh);
    // A successful start moves the program's log position to now.
    boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(
        std::string name, cc::SharedRefreshProgramLogs refresh);

    // Pulls registry_host + image_name; registry_host already ends in "/". The password is never logged.
    boost::asio::awaitable<DockerResult<void>> pull_image(std::string image_name, std::string registry_host,
                                                          std::string user_name, std::string password);

    // With credentials, the hand-written pull over the engine's fixed socket; without, the client's anonymous pull.
    // Either logs its own outcome; the failure's text carries no credential.
    boost::asio::awaitable<common::Result<void>> pull_image_reference(std::string image,
                                                                      std::optional<RegistryCredentials> credentials);
    boost::asio::awaitable<DockerResult<void>> pull_image_reference_unauthenticated(std::string image);

private:
    common::docker::DockerClient docker_;
    DockerManagerOptions options_;
};

}  // namespace tarnoki::parts::deploy::docker
