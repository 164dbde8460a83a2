#include "common/ws/acked_bytes.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace tarnoki::common::ws {

namespace {

// The kernel's tcp_info goes on past the end of the C library's (whose header Asio brings in, and which clashes
// with the kernel's own); the fields up to the one wanted, laid out as the kernel has them since 4.2.
struct TcpInfoWithAcked {
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfoWithAcked, bytes_acked) == 120);

}  // namespace

std::optional<std::uint64_t> acked_bytes(int socket_fd) {
    TcpInfoWithAcked info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offsetof(TcpInfoWithAcked, bytes_acked) + sizeof info.bytes_acked) return std::nullopt;
    return info.bytes_acked;
}

}  // namespace tarnoki::common::ws
