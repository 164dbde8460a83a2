#pragma once
// How many bytes of a TCP connection the peer has acknowledged: the one sign that a peer behind full buffers is
// still taking what is sent, however large the buffers.

#include <cstdint>
#include <optional>

namespace tarnoki::common::ws {

// Nothing when the kernel does not tell (a socket that is not TCP, or a kernel older than 4.2).
std::optional<std::uint64_t> acked_bytes(int socket_fd);

}  // namespace tarnoki::common::ws
