#pragma once
// The local web server: one listening socket serving HTTP/1.1 and clear-text HTTP/2 (told apart by the HTTP/2
// connection preface), without authentication, answering with the routes of routes.hpp.

#include "common/result.hpp"
#include "core/cc_global.hpp"
#include "web/limits.hpp"
#include "web/routes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarnoki::web {

class WebServer {
public:
    WebServer(boost::asio::ip::tcp::endpoint addr, parts::cc::SharedConnectionMode mode, RouteSources sources = {},
              ServerLimits limits = {});

    // Binds and serves until the server fails; a failure is logged ("Web server error: {}") and ends it.
    boost::asio::awaitable<void> start() const;

    // The two halves of start(), for those that need the bound port first.
    common::Result<boost::asio::ip::tcp::acceptor> bind(boost::asio::any_io_executor executor) const;
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor) const;

    boost::asio::awaitable<Response> handle_request(std::string target, parts::cc::SharedConnectionMode mode) const;

private:
    boost::asio::ip::tcp::endpoint addr_;
    parts::cc::SharedConnectionMode mode_;
    RouteSources sources_;
    ServerLimits limits_;
};

// Runs `server` in a long-lived task of its own: an exception that escapes it is logged ("Web server error: {}")
// and the server starts again after a second; a failure it reports itself ends it.
void spawn_web_server(boost::asio::any_io_executor executor, std::shared_ptr<const WebServer> server);

}  // namespace tarnoki::web
