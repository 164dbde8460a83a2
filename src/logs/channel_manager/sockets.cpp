/*
 * Creates the empty channel map, behind its lock, for shared use.
 */
#include "logs/channel_manager/sockets.hpp"

namespace tarnoki::channel_manager::sockets {

SharedSocketMap make_socket_map() { return std::make_shared<common::Locked<SocketMap>>(SocketMap{}); }

}  // namespace tarnoki::channel_manager::sockets
