#pragma once
// The Docker Engine API client: API version 1.43 over the engine's Unix socket, one connection per request.
// Container names are sent percent-encoded, so any text addresses exactly one container.

#include "common/docker/containers.hpp"
#include "common/docker/error.hpp"
#include "common/docker/log_stream.hpp"
#include "common/docker/log_stream_decoder.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::docker {

inline constexpr std::string_view kApiVersion = "1.43";
inline constexpr std::string_view kEngineSocketPath = "/var/run/docker.sock";

// The path of "DOCKER_HOST" when it is a "unix://" address, else the engine's usual socket.
std::filesystem::path default_socket_path();

struct ClientOptions {
    // Each request's limit until its answer's head is in; answers read whole must also be complete by then.
    // Log and pull streams have no limit after the head.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(120);
    std::size_t max_log_frame_bytes = kDefaultMaxLogFrameBytes;
};

// A start or stop that found the container already in that state is answered 304 by the engine.
enum class StateChange { Changed, AlreadyInState };

struct RemoveOptions {
    bool force = false;           // remove a running container too
    bool remove_volumes = false;  // its anonymous volumes as well ("v")
};

struct LogsOptions {
    bool follow = false;
    bool stdout_stream = true;
    bool stderr_stream = true;
    bool timestamps = false;
    std::int64_t since = 0;  // seconds since the Unix epoch; 0 is the beginning
};

class DockerClient {
public:
    // Prepares only: the first request is what reaches the engine.
    DockerClient(boost::asio::any_io_executor executor, std::filesystem::path socket_path, ClientOptions options = {});

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Every container, running or not; `filters` is the engine's filter JSON, sent as given.
    boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(
        std::optional<std::string> filters = std::nullopt);
    // The running containers only (the engine's list without "all").
    boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_running_containers();
    boost::asio::awaitable<DockerResult<ContainerDetails>> inspect_container(std::string name);
    // `config_json` is the container configuration, the request's body as given.
    boost::asio::awaitable<DockerResult<CreatedContainer>> create_container(std::string name, std::string config_json);
    boost::asio::awaitable<DockerResult<StateChange>> start_container(std::string name);
    // The container's own stop timeout applies.
    boost::asio::awaitable<DockerResult<StateChange>> stop_container(std::string name);
    boost::asio::awaitable<DockerResult<void>> remove_container(std::string name, RemoveOptions options);

    // Pulls `reference` (a missing tag means "latest") and reads the progress to its end; an error reported in
    // the progress is an Engine error. `registry_auth` is the X-Registry-Auth value; it appears in no error.
    boost::asio::awaitable<DockerResult<void>> pull_image(std::string reference,
                                                          std::optional<std::string> registry_auth = std::nullopt);

    // The container's log; the result is there once the engine has accepted the request.
    boost::asio::awaitable<DockerResult<LogStream>> logs(std::string name, LogsOptions options);

private:
    boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list(std::string target);

    boost::asio::any_io_executor executor_;
    std::filesystem::path socket_path_;
    ClientOptions options_;
};

}  // namespace tarnoki::common::docker
