// What a browser on the local network sends the agent's web server: HTTP/1.x requests, pipelined or not (or, should
// the bytes open with its preface, HTTP/2).
#include "loopback.hpp"
#include "targets.hpp"
#include "web_peer.hpp"

namespace tarnoki::fuzz {

int web_http1(const std::uint8_t* data, std::size_t size) {
    (void)exchange(web_server_port(), std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

}  // namespace tarnoki::fuzz
