#pragma once
// The program log shipper: one run follows the log of every deployed program's container and sends its lines on
// the program's log channel, until its stop signal.

#include "api/cloud_context.hpp"
#include "common/docker/client.hpp"
#include "common/rfc3339.hpp"
#include "logs/channel_manager/manager.hpp"
#include "logs/log_positions.hpp"
#include "logs/shipper/run_stop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnoki::parts::cc::program_logs {

struct ShipperTimings {
    // Before a request that starts from a stored position.
    std::chrono::steady_clock::duration backtrack_pause = std::chrono::seconds(6);
    // A batch goes out after this long without a stream item, or when a line comes this long after the last flush.
    std::chrono::steady_clock::duration batch_age = std::chrono::seconds(1);
    std::chrono::steady_clock::duration send_pause = std::chrono::milliseconds(500);
    // A failed log request is retried after a pause that doubles up to the ceiling; a line read resets it.
    std::chrono::steady_clock::duration retry_first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration retry_max = std::chrono::seconds(30);
};

struct ShipperOptions {
    api::CloudContext cloud;  // for the device's program list
    // The run lists the containers here; the tail tasks always read from the engine's own socket.
    std::filesystem::path list_socket = common::docker::default_socket_path();
    std::filesystem::path tail_socket{common::docker::kEngineSocketPath};
    std::filesystem::path programs_directory{constants::PROGRAMS_DIRECTORY};
    ShipperTimings timings;
};

// A batch entry: the frame to send, and the line's body and time for the records after it.
struct BatchEntry {
    std::string frame;
    std::string body;
    std::string timestamp;
    common::UtcTime time;
};

enum class BatchOutcome {
    Sent,
    // It failed, the program's channel is granted but not connected, the grants are not known yet, or the stop came:
    // its lines are read again once the channel is there.
    Unsent,
    // The cloud grants the program no channel: its lines have nowhere to go.
    NotGranted,
};

// One run. Call it on `stop`'s strand; its tail tasks are spawned there too.
boost::asio::awaitable<void> start_program_logs(channel_manager::manager::SharedChannelManager channels,
                                                RunStop stop, ShipperOptions options);

// Follows one container while the engine keeps it: a log that ends while the container is still there (the engine
// restarts it) is opened again after the retry pause. Returns when the container is gone or was not running at the
// start (unless the engine is restarting it), or at the stop.
boost::asio::awaitable<void> tail_logs(std::string program_id, channel_manager::manager::SharedChannelManager channels,
                                       RunStop stop, ShipperOptions options);

// Sends a batch on the program's channel, with the pause after a send. The position is the caller's to move.
boost::asio::awaitable<BatchOutcome> send_batch_logs(const std::string& program_id,
                                                     const std::vector<BatchEntry>& batch,
                                                     channel_manager::manager::SharedChannelManager channels,
                                                     const RunStop& stop, const ShipperOptions& options);

}  // namespace tarnoki::parts::cc::program_logs
