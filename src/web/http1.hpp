#pragma once
// HTTP/1.x on one connection: requests answered one after another in the order they came (pipelined ones too),
// any request body read and thrown away, HEAD answered without a body.

#include "web/limits.hpp"
#include "web/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <functional>

namespace tarnoki::web {

using RequestHandler = std::function<boost::asio::awaitable<Response>(std::string target)>;

// Serves until the client closes, fails, stays idle or takes too long over a request. `buffer` holds what was read
// from the connection already: when not empty, the beginning of the first request, whose first byte came at
// `began`.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                         RequestHandler handler, ServerLimits limits,
                                         std::chrono::steady_clock::time_point began);

}  // namespace tarnoki::web
