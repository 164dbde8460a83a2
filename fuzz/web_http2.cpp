// What a client on the local network sends the agent's web server over clear-text HTTP/2: the frames after the
// connection preface, which the target puts in front of every input.
#include "loopback.hpp"
#include "targets.hpp"
#include "web_peer.hpp"

namespace tarnoki::fuzz {

int web_http2(const std::uint8_t* data, std::size_t size) {
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    bytes.append(reinterpret_cast<const char*>(data), size);
    (void)exchange(web_server_port(), bytes);
    return 0;
}

}  // namespace tarnoki::fuzz
