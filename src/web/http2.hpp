#pragma once
// Clear-text HTTP/2 on one connection, on nghttp2's session without I/O of its own: this connection's coroutines
// move the bytes; each stream's request is handled in a task of its own, so the streams of a connection run at
// the same time. A stream that the client resets, or a connection that ends, cancels its handlers.

#include "web/http1.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnoki::web {

// Serves until either side ends the connection or it has had no open stream for the idle limit. The socket's
// executor must be a strand, and the coroutine must run on it; the handlers run there too. `received` holds the
// bytes read from the socket already (the client's preface, perhaps more).
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         RequestHandler handler, ServerLimits limits);

}  // namespace tarnoki::web
