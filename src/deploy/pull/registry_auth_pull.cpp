/*
 * Runs one image pull with credentials as a coroutine over a local socket. The credentials are
 * encoded before the socket is opened, so bad ones cost no connection. The request goes out as one
 * string, and the bytes read back are fed to a PullResponseReader, whose verdict is asked for at
 * end of stream.
 */
#include "deploy/pull/registry_auth_pull.hpp"

#include "common/docker/engine_exchange.hpp"
#include "common/docker/image_reference.hpp"
#include "common/http/wire.hpp"
#include "common/ws/url_builder.hpp"
#include "core/logging.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/pull/registry_auth_header.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace tarnoki::parts::deploy::docker {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// Errors come back as values in the tuple, not as exceptions, so each co_await is followed by its
// own check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

PullFailure io_failure(const boost::system::error_code& ec) { return {PullFailureKind::Io, 0, ec.message()}; }

}  // namespace

std::string reference_to_pull(std::string_view image) {
    // "nginx" becomes "nginx:latest"; "nginx:1.25" differs from its repository part and stays as
    // it is, as does a reference with "@".
    const bool names_neither = image.find('@') == std::string_view::npos &&
                               common::docker::split_image_reference(image).repository == image;
    return names_neither ? std::string(image) + ":latest" : std::string(image);
}

std::string registry_auth_pull_request(std::string_view image, std::string_view registry_auth) {
    const std::string target = "/v" + std::string(common::docker::kApiVersion) +
                               "/images/create?fromImage=" + common::ws::form_encode(reference_to_pull(image));
    std::string request = common::docker::request_start(boost::beast::http::verb::post, target);
    request.append("X-Registry-Auth: ").append(registry_auth).append("\r\n");
    request += "Content-Length: 0\r\n";
    // The read loop below ends at end of stream, so the engine is asked to close; on a connection
    // kept open the pull would go on waiting after the last progress line.
    request += "Connection: close\r\n";
    request += "\r\n";
    return request;
}

// The arguments are taken by value because the coroutine suspends and may outlive the caller's own
// objects.
asio::awaitable<PullResult<void>> pull_image_reference_with_registry_auth(std::string image,
                                                                          RegistryCredentials credentials,
                                                                          std::filesystem::path socket) {
    LOG_INFO(kLogTarget, "Attempting to pull image: {}", image);
    auto header = registry_auth_header(credentials);
    if (!header) co_return PullFailure{PullFailureKind::Header, 0, header.error().message};
    const std::string request = registry_auth_pull_request(image, *header);

    local::socket connection(co_await asio::this_coro::executor);
    const auto endpoint = common::docker::engine_endpoint(socket);
    if (!endpoint) co_return io_failure(endpoint.error());
    if (auto [ec] = co_await connection.async_connect(*endpoint, kAwait); ec) co_return io_failure(ec);
    if (auto [ec, written] = co_await common::http::write_request(connection, request); ec) co_return io_failure(ec);

    // Progress is judged as it arrives, so a long pull holds no more than its current line.
    PullResponseReader reader;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await connection.async_read_some(asio::buffer(buffer), kAwait);
        // Fed before the error is examined, so bytes that came with it count; an empty read adds
        // nothing.
        reader.feed(std::string_view(buffer.data(), n));
        if (ec == asio::error::eof) break;
        // A broken read replaces the verdict, even when a progress error had already been seen.
        if (ec) co_return io_failure(ec);
    }
    PullResult<void> outcome = reader.finish();
    log_pull_outcome(image, outcome);
    co_return outcome;
}

}  // namespace tarnoki::parts::deploy::docker
