#include "deploy/pull/registry_auth_pull.hpp"

#include "common/docker/image_reference.hpp"
#include "common/ws/url_builder.hpp"
#include "core/logging.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/pull/registry_auth_header.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

namespace tarnoki::parts::deploy::docker {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

PullFailure io_failure(const boost::system::error_code& ec) { return {PullFailureKind::Io, 0, ec.message()}; }

}  // namespace

std::string reference_to_pull(std::string_view image) {
    const bool names_neither = image.find('@') == std::string_view::npos &&
                               common::docker::split_image_reference(image).repository == image;
    return names_neither ? std::string(image) + ":latest" : std::string(image);
}

std::string registry_auth_pull_request(std::string_view image, std::string_view registry_auth) {
    std::string request = "POST /v" + std::string(common::docker::kApiVersion) + "/images/create?fromImage=" +
                          common::ws::form_encode(reference_to_pull(image)) + " HTTP/1.1\r\n";
    request += "Host: docker\r\n";
    request += "User-Agent: velkora-agent\r\n";
    request.append("X-Registry-Auth: ").append(registry_auth).append("\r\n");
    request += "Content-Length: 0\r\n";
    request += "Connection: close\r\n";
    request += "\r\n";
    return request;
}

asio::awaitable<PullResult<void>> pull_image_reference_with_registry_auth(std::string image,
                                                                          RegistryCredentials credentials,
                                                                          std::filesystem::path socket) {
    LOG_INFO(kLogTarget, "Attempting to pull image: {}", image);
    auto header = registry_auth_header(credentials);
    if (!header) co_return PullFailure{PullFailureKind::Header, 0, header.error().message};
    const std::string request = registry_auth_pull_request(image, *header);

    local::socket connection(co_await asio::this_coro::executor);
    local::endpoint endpoint;
    try {
        endpoint = local::endpoint(socket.string());
    } catch (const boost::system::system_error& e) {
        co_return io_failure(e.code());
    }
    if (auto [ec] = co_await connection.async_connect(endpoint, kAwait); ec) co_return io_failure(ec);
    if (auto [ec, written] = co_await asio::async_write(connection, asio::buffer(request), kAwait);
        ec || written != request.size()) {
        co_return io_failure(ec ? ec : asio::error::make_error_code(asio::error::eof));
    }

    // Progress is judged as it arrives, so a long pull holds no more than its current line.
    PullResponseReader reader;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await connection.async_read_some(asio::buffer(buffer), kAwait);
        reader.feed(std::string_view(buffer.data(), n));
        if (ec == asio::error::eof) break;
        if (ec) co_return io_failure(ec);
    }
    PullResult<void> outcome = reader.finish();
    log_pull_outcome(image, outcome);
    co_return outcome;
}

}  // namespace tarnoki::parts::deploy::docker
