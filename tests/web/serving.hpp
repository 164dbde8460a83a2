#pragma once
// A web server of the test's own on a free port, serving on a test runtime.

#include "web/web_server.hpp"

#include "support/background_runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <future>
#include <memory>

namespace tarnoki::web::testing {

inline boost::asio::awaitable<void> bind_and_serve(std::shared_ptr<const WebServer> server,
                                                   std::promise<std::uint16_t>& port) {
    auto acceptor = server->bind(co_await boost::asio::this_coro::executor);
    port.set_value(acceptor ? acceptor->local_endpoint().port() : 0);
    if (acceptor) co_await server->serve(*acceptor);
}

// Serves `sources` on all interfaces at a free port, answering "/state" from `mode`; the port, 0 when none.
inline std::uint16_t serve(tarnoki::testing::BackgroundRuntime& runtime, parts::cc::SharedConnectionMode mode,
                           RouteSources sources, ServerLimits limits = {}) {
    std::promise<std::uint16_t> bound;
    auto server = std::make_shared<const WebServer>(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0), std::move(mode), std::move(sources),
        limits);
    runtime.spawn(bind_and_serve(std::move(server), bound));
    return bound.get_future().get();
}

inline std::string local_url(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace tarnoki::web::testing
