#include "web_peer.hpp"

#include "check.hpp"
#include "loopback.hpp"

#include "web/web_server.hpp"

namespace tarnoki::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve(std::shared_ptr<const web::WebServer> server, std::shared_ptr<tcp::acceptor> acceptor) {
    co_await server->serve(*acceptor);
}

}  // namespace

std::uint16_t web_server_port() {
    static const std::uint16_t port = [] {
        // The embedded page; the app list from an engine socket that is not there, which answers at once.
        web::RouteSources sources;
        sources.apps.docker_socket = "/nonexistent/velkora-fuzz/docker.sock";
        sources.apps.config_path = "/nonexistent/velkora-fuzz/default.yml";
        // Bounds that short inputs can reach; the time limits are the agent's own.
        web::ServerLimits limits;
        limits.header_bytes = 1024;
        limits.http2_streams = 4;
        auto server = std::make_shared<const web::WebServer>(tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                                             parts::cc::make_connection_mode(), std::move(sources),
                                                             limits);
        auto bound = server->bind(io().get_executor());
        FUZZ_CHECK(bound.has_value());
        auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
        const auto port = acceptor->local_endpoint().port();
        spawn(serve(std::move(server), std::move(acceptor)));
        return port;
    }();
    return port;
}

}  // namespace tarnoki::fuzz
