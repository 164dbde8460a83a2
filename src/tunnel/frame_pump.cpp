/*
 * Runs a reader coroutine that shares a one-frame slot with the task consuming the frames. The
 * reader fills the slot, wakes the consumer through ready_, then waits on taken_ until take() has
 * emptied the slot or stop() was called. The mutex guards the slot and the stop flag; signals are
 * raised after it is released.
 */
#include "tunnel/frame_pump.hpp"

#include "core/detached.hpp"
#include "tunnel/log_target.hpp"

#include <chrono>

namespace tarnoki::parts::orvanta {
namespace asio = boost::asio;
namespace ws = common::ws;

// The websocket client says "connection closed..." for every end that was no fault.
bool ended_cleanly(const ws::Frame& end) { return std::string_view(end.data).starts_with("connection closed"); }

FramePump::FramePump(std::shared_ptr<ws::WebSocket> connection, std::shared_ptr<WakeSignal> ready,
                     std::shared_ptr<WakeSignal> taken)
    : connection_(std::move(connection)), ready_(std::move(ready)), taken_(std::move(taken)) {}

std::shared_ptr<FramePump> FramePump::start(asio::any_io_executor executor, std::shared_ptr<ws::WebSocket> connection,
                                            std::shared_ptr<WakeSignal> ready) {
    std::shared_ptr<FramePump> pump(new FramePump(std::move(connection), std::move(ready), WakeSignal::create(executor)));
    core::spawn_detached(executor, run(pump), std::string(kLogTarget), "Orvanta tunnel: frame reader failed");
    return pump;
}

asio::awaitable<void> FramePump::run(std::shared_ptr<FramePump> self) {
    for (;;) {
        // A long wait, never cancelled: the connection hands over End when it is closed.
        auto frame = co_await self->connection_->next_frame(std::chrono::hours(1));
        if (!frame) continue;
        const bool end = frame->kind == ws::FrameKind::End;
        {
            std::lock_guard lock(self->mutex_);
            // stop() may have been called while the read was pending; the frame is then dropped.
            if (self->stopped_) co_return;
            self->frame_ = std::move(*frame);
        }
        self->ready_->notify();
        if (end) co_return;
        for (;;) {
            // The slot is looked at again after each wake, so a wake without a take does no harm.
            co_await self->taken_->wait_until(std::chrono::steady_clock::time_point::max());
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) co_return;
            if (!self->frame_) break;
        }
    }
}

std::optional<ws::Frame> FramePump::take() {
    std::optional<ws::Frame> frame;
    {
        std::lock_guard lock(mutex_);
        if (!frame_) return std::nullopt;
        // Returns a copy and leaves the slot full, so later calls see End again. The reader
        // finishes after End, so it needs no wake.
        if (frame_->kind == ws::FrameKind::End) return frame_;
        frame.swap(frame_);
    }
    taken_->notify();
    return frame;
}

void FramePump::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // The flag is already set, so a reader woken by the close or by the signal finds it and
    // returns.
    connection_->close();
    taken_->notify();
}

}  // namespace tarnoki::parts::orvanta
