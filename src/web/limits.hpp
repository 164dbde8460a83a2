#pragma once
// What one client of the local web server may hold: without these bounds a few idle or slow connections from the
// local network would keep descriptors and memory for ever. Tests pass short ones.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnoki::web {

struct ServerLimits {
    // Connections at once, HTTP/1.1 and HTTP/2 together; one more is closed as soon as it is taken.
    std::size_t connections = 128;
    // An HTTP/1.1 connection between requests, an HTTP/2 connection without an open stream.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
    // From an HTTP/1.1 request's first byte to the end of its head, and to the end of its body.
    std::chrono::steady_clock::duration request_head = std::chrono::seconds(30);
    std::chrono::steady_clock::duration request = std::chrono::seconds(120);
    // A request's header block (on HTTP/1.1 with its request line); a longer one is answered 431.
    std::size_t header_bytes = 16 * 1024;
    std::uint32_t http2_streams = 100;
};

}  // namespace tarnoki::web
