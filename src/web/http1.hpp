#pragma once
// HTTP/1.x on one connection: requests answered one after another in the order they came (pipelined ones too),
// any request body read and thrown away, HEAD answered without a body.

#include "web/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <functional>

namespace tarnoki::web {

using RequestHandler = std::function<boost::asio::awaitable<Response>(std::string target)>;

// A connection that has not begun a request for this long is closed.
inline constexpr std::chrono::seconds kHttp1IdleLimit{120};

// Serves until the client closes, fails or stays idle. `buffer` holds what was read from the connection already.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                         RequestHandler handler,
                                         std::chrono::steady_clock::duration idle_limit = kHttp1IdleLimit);

}  // namespace tarnoki::web
