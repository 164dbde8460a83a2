#pragma once
// The command link: a consumer websocket of the command channel, kept open while the agent is online by three
// tasks sharing one connection slot. The connector opens it, the pinger checks it is alive, the receiver reads
// one frame at a time, hands each command to the dispatcher and acknowledges it.

#include "command/cc/context.hpp"
#include "common/async_mutex.hpp"
#include "common/ws/websocket.hpp"
#include "core/cc_global.hpp"
#include "logs/channel_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

inline constexpr std::string_view kCcHandlerTarget = "tarnoki::parts::cc::cc_handler";
// Pings sent since the last pong, beyond which the connection counts as dead.
inline constexpr std::uint16_t kMaxLostPings = 3;

using SharedCcSocket = std::shared_ptr<common::Locked<std::optional<common::ws::WebSocket>>>;
using SharedLostPings = std::shared_ptr<common::Locked<std::uint16_t>>;

struct CcLink {
    SharedConnectionMode mode;
    SharedCcSocket cc_socket;
    SharedLostPings lost_pings;
};

// Creates the empty slot and the counter, spawns the pinger, the connector and the receiver, and returns.
boost::asio::awaitable<void> start_cc_worker_loop(SharedConnectionMode mode,
                                                  channel_manager::manager::SharedChannelManager channels,
                                                  SharedRefreshProgramLogs refresh, SharedCommandContext context);

boost::asio::awaitable<void> cc_connector(CcLink link, SharedCommandContext context);
boost::asio::awaitable<void> cc_pinger(CcLink link, SharedCommandContext context);
boost::asio::awaitable<void> cc_receiver(CcLink link, channel_manager::manager::SharedChannelManager channels,
                                         SharedRefreshProgramLogs refresh, SharedCommandContext context);

// One text frame: unwrap, dispatch, acknowledge.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string frame_text, common::ws::WebSocket& connection,
                                                      channel_manager::manager::SharedChannelManager channels,
                                                      SharedRefreshProgramLogs refresh, SharedCommandContext context);

}  // namespace tarnoki::parts::cc
