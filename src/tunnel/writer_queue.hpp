#pragma once
// The queue between a tunnel connection's request tasks and its producer writer: bounded, many senders, one
// reader. Senders wait for room in the order they came; the reader never waits on the queue itself but is woken
// through its signal, so that it can wait on the producer connection and its ping timer at the same time.

#include "common/async_semaphore.hpp"
#include "common/result.hpp"
#include "common/wake_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace tarnoki::parts::orvanta {

using common::WakeSignal;

inline constexpr std::size_t WRITER_QUEUE_CAPACITY = 64;

// A producer frame on its way to the writer, with the room its reply takes until it has been written.
struct OutgoingFrame {
    std::string text;
    common::AsyncSemaphore::Hold room;
};

namespace writer_queue_detail {
struct State;
struct SenderGroup;
}  // namespace writer_queue_detail

class WriterReceiver;

// A sending handle; copies are further handles. The reader sees the queue closed once every copy is gone.
class WriterSender {
public:
    // Queues one frame, waiting while the queue is full; fails once the reader has ended.
    boost::asio::awaitable<common::Result<void>> send(OutgoingFrame frame) const;

private:
    friend std::pair<WriterSender, WriterReceiver> make_writer_queue(boost::asio::any_io_executor, std::size_t);
    WriterSender(std::shared_ptr<writer_queue_detail::State> state,
                 std::shared_ptr<writer_queue_detail::SenderGroup> group);
    std::shared_ptr<writer_queue_detail::State> state_;
    std::shared_ptr<writer_queue_detail::SenderGroup> group_;
};

// The one reading side; move-only. Dropping it (or close) discards what waits and makes every send fail.
class WriterReceiver {
public:
    WriterReceiver(WriterReceiver&&) noexcept = default;
    WriterReceiver& operator=(WriterReceiver&&) noexcept;
    WriterReceiver(const WriterReceiver&) = delete;
    WriterReceiver& operator=(const WriterReceiver&) = delete;
    ~WriterReceiver();

    enum class Outcome { Message, Empty, Drained };  // Drained: empty, and every sender gone
    struct Taken {
        Outcome outcome = Outcome::Empty;
        OutgoingFrame frame;
    };
    // Never waits.
    Taken take();
    // Senders waiting for room.
    std::size_t waiting() const;
    // Notified whenever a message arrives or the last sender goes.
    const std::shared_ptr<WakeSignal>& signal() const;
    // Makes every send fail from now on and discards what waits; the number of frames discarded.
    std::size_t close();

private:
    friend std::pair<WriterSender, WriterReceiver> make_writer_queue(boost::asio::any_io_executor, std::size_t);
    explicit WriterReceiver(std::shared_ptr<writer_queue_detail::State> state);
    std::shared_ptr<writer_queue_detail::State> state_;
};

// `executor` serves the reader's signal.
std::pair<WriterSender, WriterReceiver> make_writer_queue(boost::asio::any_io_executor executor,
                                                          std::size_t capacity = WRITER_QUEUE_CAPACITY);

}  // namespace tarnoki::parts::orvanta
