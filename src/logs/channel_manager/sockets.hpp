#pragma once
// The open program log channels, by channel name.

#include "common/async_mutex.hpp"
#include "common/ws/websocket.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tarnoki::channel_manager::sockets {

struct Socket {
    common::ws::WebSocket stream;
    std::string program_id;  // whose log lines this channel carries
    std::uint16_t pings_in_flight = 0;
    // The program's position file is known to have `refresh_tailing` clear: only the keep-alive sets it again, and
    // it forgets this when it does, so the acknowledgements of sent lines need not read the file each time.
    bool tailing_released = false;
};

// Dropping the last handle closes the connection.
using SharedSocket = std::shared_ptr<common::Locked<Socket>>;
using SocketMap = std::map<std::string, SharedSocket>;
using SharedSocketMap = std::shared_ptr<common::Locked<SocketMap>>;

SharedSocketMap make_socket_map();

}  // namespace tarnoki::channel_manager::sockets
