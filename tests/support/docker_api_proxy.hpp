#pragma once
// A recording proxy in front of the test Docker Engine (tests/env/docker-env.sh). The agent speaks API 1.43 and
// asks for privileged containers; the engine here answers 1.41 and cannot start privileged ones. Every request is
// recorded as it arrived, then forwarded with "/v1.43/" turned into "/v1.41/" and `Privileged` dropped from a
// container's HostConfig; the engine's answer is relayed byte for byte as it arrives, so streams stay live.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnoki::testing {

struct RecordedDockerRequest {
    std::string method;                                       // "POST"
    std::string target;                                       // "/v1.43/containers/create", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
    std::string body;                                         // decoded when it came chunked
    std::chrono::steady_clock::time_point received;           // when the whole request had arrived
    // First value of a header, matched without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

class DockerApiProxy {
public:
    // Listening on `listen_socket` when constructed (a stale socket file there is replaced); serves on its own
    // thread, one request per connection, each forwarded on a new connection to `upstream_socket`.
    DockerApiProxy(std::filesystem::path upstream_socket, std::filesystem::path listen_socket);
    // Closes every connection, streams still relaying too, and removes the socket file.
    ~DockerApiProxy();
    DockerApiProxy(const DockerApiProxy&) = delete;
    DockerApiProxy& operator=(const DockerApiProxy&) = delete;

    const std::filesystem::path& socket_path() const;
    // From now on a container listing without a query of its own is sent with this `filters` query (the engine's
    // filter JSON, e.g. {"label":["test=1"]}): on the shared engine, the code under test then sees only the test's
    // own containers.
    void set_list_filter(std::string filters_json);
    // Every request received so far, in arrival order.
    std::vector<RecordedDockerRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnoki::testing
