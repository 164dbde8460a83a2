#pragma once
// Calls on the test Docker Engine outside the code under test: one client call run to its end, and deletions sent
// straight to the engine's own socket (API 1.41) to set the scene or clean up.

#include "common/docker/client.hpp"
#include "support/run_async.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarnoki::testing {

// `call(client)` on a fresh client of `socket`, e.g. docker_call(s, [](auto& c) { return c.list_containers(); }).
template <class Call>
auto docker_call(const std::filesystem::path& socket, Call call) {
    return run_async(
        [&](boost::asio::any_io_executor executor) {
            return [](boost::asio::any_io_executor executor, std::filesystem::path socket,
                      Call call) -> decltype(call(std::declval<common::docker::DockerClient&>())) {
                common::docker::DockerClient client(executor, socket);
                co_return co_await call(client);
            }(executor, socket, call);
        },
        std::chrono::seconds(120));
}

// DELETE `target` ("/images/…", "/containers/…?force=1") at the engine; the HTTP status, 0 when unreachable.
inline unsigned engine_delete(const std::filesystem::path& socket, const std::string& target) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    const std::string request =
        "DELETE /v1.41" + target + " HTTP/1.1\r\nHost: docker\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.size() < 12 ? 0u : static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

// Drops an image, so that the next pull really reaches the registry.
inline unsigned remove_image(const std::filesystem::path& socket, const std::string& image) {
    return engine_delete(socket, "/images/" + image);
}

}  // namespace tarnoki::testing
