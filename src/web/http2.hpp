#pragma once
// Clear-text HTTP/2 on one connection, on nghttp2's session without I/O of its own: this connection's coroutines
// move the bytes; each stream's request is handled in a task of its own, so the streams of a connection run at
// the same time, and the answer comes back to the connection's strand.

#include "web/http1.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnoki::web {

inline constexpr std::uint32_t kHttp2MaxStreams = 100;

// Serves until either side ends the connection. The socket's executor must be a strand, and the coroutine must run
// on it; `received` holds the bytes read from the socket already (the client's preface, perhaps more). Requests
// are handled on `runtime`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         RequestHandler handler, boost::asio::any_io_executor runtime);

}  // namespace tarnoki::web
