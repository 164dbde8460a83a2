#pragma once
// Takes a websocket's frames one at a time on behalf of a task that also waits for other things: each frame is
// held until the task takes it, and only then is the next one read, so the connection's own queue bound still
// holds the peer back. The task is woken through its signal whenever a frame is ready.

#include "common/ws/websocket.hpp"
#include "common/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace tarnoki::parts::orvanta {

using common::WakeSignal;

// Whether the End frame of a stream tells of an orderly end rather than a read error.
bool ended_cleanly(const common::ws::Frame& end);

class FramePump {
public:
    // The pump keeps `connection` until it has handed over End or is stopped.
    static std::shared_ptr<FramePump> start(boost::asio::any_io_executor executor,
                                            std::shared_ptr<common::ws::WebSocket> connection,
                                            std::shared_ptr<WakeSignal> ready);

    // The frame that is ready, if any; never waits. End stays ready once it came.
    std::optional<common::ws::Frame> take();
    // Drops the connection (no close frame) and ends the pump.
    void stop();

private:
    FramePump(std::shared_ptr<common::ws::WebSocket> connection, std::shared_ptr<WakeSignal> ready,
              std::shared_ptr<WakeSignal> taken);
    static boost::asio::awaitable<void> run(std::shared_ptr<FramePump> self);

    const std::shared_ptr<common::ws::WebSocket> connection_;
    const std::shared_ptr<WakeSignal> ready_;
    const std::shared_ptr<WakeSignal> taken_;
    std::mutex mutex_;  // guards what follows
    std::optional<common::ws::Frame> frame_;
    bool stopped_ = false;
};

}  // namespace tarnoki::parts::orvanta
