#pragma once
// The program log channels: the socket map shared by every user, and the sends on a program's channel.

#include "common/async_mutex.hpp"
#include "core/cc_global.hpp"
#include "logs/channel_manager/error.hpp"
#include "logs/channel_manager/granted_channels.hpp"
#include "logs/channel_manager/grants.hpp"
#include "logs/channel_manager/sockets.hpp"
#include "logs/log_positions.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::channel_manager::manager {

inline constexpr std::string_view kLogTarget = "tarnoki::channel_manager::manager";
// A program's channel is granted under this prefix followed by the program id.
inline constexpr std::string_view kProgramChannelPrefix = "program-log-channel-";

// The pace of the channel tasks and sends; tests shorten it.
struct ChannelTimings {
    std::chrono::steady_clock::duration refresh_period = std::chrono::seconds(5);
    std::chrono::steady_clock::duration keep_alive_pause = std::chrono::seconds(3);
    // After telling the shipper to hold a program's log position, the map and the socket still locked.
    std::chrono::steady_clock::duration reposition_pause = std::chrono::seconds(2);
    // Between passes over the channels' queued frames: the shortest pause after a pass that found one, growing to
    // the longest while none come (a pong is then counted within this long; pings go out every 3 seconds).
    std::chrono::steady_clock::duration frame_pass_pause = std::chrono::milliseconds(5);
    std::chrono::steady_clock::duration frame_idle_pause = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration chunk_pause = std::chrono::milliseconds(10);
};

// Messages of a batch go out in chunks of this many, each followed by a pause.
inline constexpr std::size_t kBatchChunkSize = 100;

// Every channel holds a connection, two descriptors' worth of buffers and a place in each keep-alive and frame pass:
// grants beyond this many, in the grant list's order, are left out.
inline constexpr std::size_t kMaxChannels = 128;

struct ChannelManager {
    // The grant source; without one no channel is ever added.
    std::shared_ptr<ChannelApiProvider> api;
    sockets::SharedSocketMap sockets = sockets::make_socket_map();
    // What the last grant request said, shared with the refresh manager.
    SharedGrantedChannels granted = std::make_shared<GrantedChannels>();
    common::ws::ConnectOptions websocket;
    // Where a line that could not be sent leaves the program's log position.
    std::filesystem::path programs_directory{parts::constants::PROGRAMS_DIRECTORY};
    ChannelTimings timings;

    // Connects every granted channel that finds room (the first failure ends the call), then starts the
    // keep-alive, the channel refresh and the frame tasks, also after a failure: a device that starts before its
    // network must still get its channels from the refresh.
    boost::asio::awaitable<ChannelResult<void>> initialize(parts::cc::SharedRefreshProgramLogs refresh);

    // Connects the granted channels that the map does not hold yet and finds room for; the first failure ends the
    // call. Grants left out for want of room are counted in one warning line.
    boost::asio::awaitable<ChannelResult<void>> update_managed_channels(parts::cc::SharedRefreshProgramLogs refresh);

    enum class Added { Stored, LeftOut };

    // Connects one grant and stores its socket under the channel name, replacing any socket of that name. A new
    // name that finds the map full by then is left out and its connection closed.
    boost::asio::awaitable<ChannelResult<Added>> add_managed_channel(ChannelGrant grant,
                                                                     parts::cc::SharedRefreshProgramLogs refresh);

    // Whether the map holds `channel_name` now.
    boost::asio::awaitable<bool> has_channel(std::string channel_name) const;

    // Sends the messages on the first channel that carries the program, in chunks with a pause after each; the
    // first failed chunk ends the send.
    boost::asio::awaitable<ChannelResult<void>> send_program_batch_logs(std::string program_id,
                                                                        std::vector<std::string> messages);

    // Sends one line on the first channel that carries the program; when none does, or the send fails, the line's
    // time becomes the program's log position so the shipper picks the line up later.
    boost::asio::awaitable<ChannelResult<void>> send_program_log(std::string program_id, std::string body,
                                                                 std::string timestamp);
};

using SharedChannelManager = std::shared_ptr<common::Locked<ChannelManager>>;

SharedChannelManager make_shared_channel_manager(ChannelManager manager = {});

}  // namespace tarnoki::channel_manager::manager
