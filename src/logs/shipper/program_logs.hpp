#pragma once
// The program log shipper: one run follows the log of every deployed program's container and sends its lines on
// the program's log channel, until its stop signal.

#include "api/cloud_context.hpp"
#include "common/docker/client.hpp"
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
    std::filesystem::path programs_directory{kProgramsDirectory};
    ShipperTimings timings;
};

// A batch entry: the frame to send, and the line's body and time for the records after it.
struct BatchEntry {
    std::string frame;
    std::string body;
    std::string timestamp;
};

// One run. Call it on `stop`'s strand; its tail tasks are spawned there too.
boost::asio::awaitable<void> start_program_logs(channel_manager::manager::SharedChannelManager channels,
                                                RunStop stop, ShipperOptions options);

// Follows one container while it runs; returns when it finds nothing to follow or at the stop.
boost::asio::awaitable<void> tail_logs(std::string program_id, channel_manager::manager::SharedChannelManager channels,
                                       RunStop stop, ShipperOptions options);

// Sends a batch on the program's channel; the program's position moves to the batch's last line once it went out
// (or when the program has no channel, so it is dropped), never for a batch that failed.
boost::asio::awaitable<void> send_batch_logs(const std::string& program_id, const std::vector<BatchEntry>& batch,
                                             channel_manager::manager::SharedChannelManager channels,
                                             const RunStop& stop, const ShipperOptions& options);

}  // namespace tarnoki::parts::cc::program_logs
