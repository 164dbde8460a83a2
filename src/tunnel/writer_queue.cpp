/*
 * Passes frames from many sending coroutines to one reader through a bounded deque under a mutex.
 * A send either appends at once or parks its own signal in a first-come line; take removes a
 * frame, keeps the freed place for the first parked sender and wakes it, and that sender then
 * appends its frame itself. The reader's end is a flag that senders check under the lock; the
 * senders' end is the destruction of their shared group, which wakes the reader.
 */
#include "tunnel/writer_queue.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

namespace tarnoki::parts::orvanta {
namespace asio = boost::asio;

namespace writer_queue_detail {

struct State {
    State(std::size_t capacity, std::shared_ptr<WakeSignal> reader_signal)
        : capacity(capacity), reader_signal(std::move(reader_signal)) {}

    std::mutex mutex;  // guards what follows; never held across a suspension
    const std::size_t capacity;
    std::deque<OutgoingFrame> items;
    // Places kept for woken senders, so that a newcomer cannot take them first.
    std::size_t reserved = 0;
    std::deque<std::shared_ptr<WakeSignal>> waiting_senders;
    bool senders_gone = false;
    bool reader_gone = false;
    const std::shared_ptr<WakeSignal> reader_signal;
};

// Shared by all copies of one queue's sending handles: its end is the last sender's.
struct SenderGroup {
    explicit SenderGroup(std::shared_ptr<State> state) : state(std::move(state)) {}
    SenderGroup(const SenderGroup&) = delete;
    SenderGroup& operator=(const SenderGroup&) = delete;
    // Runs once the last handle and the last pending send are gone; the flag is set before the
    // notify, so the woken reader finds it.
    ~SenderGroup() {
        {
            std::lock_guard lock(state->mutex);
            state->senders_gone = true;
        }
        state->reader_signal->notify();
    }
    std::shared_ptr<State> state;
};

}  // namespace writer_queue_detail

namespace {

using writer_queue_detail::SenderGroup;
using writer_queue_detail::State;

common::Error writer_ended() { return common::make_error("the producer writer has ended"); }

// Holds the group for the whole wait: a sender still waiting is still a sender.
asio::awaitable<common::Result<void>> send_in_turn(std::shared_ptr<State> state,
                                                   [[maybe_unused]] std::shared_ptr<SenderGroup> group,
                                                   OutgoingFrame frame) {
    std::shared_ptr<WakeSignal> turn;
    {
        std::lock_guard lock(state->mutex);
        if (state->reader_gone) co_return writer_ended();
        // Room alone is not enough: while others are parked, a new frame must line up behind them
        // or it would overtake them.
        if (state->waiting_senders.empty() && state->items.size() + state->reserved < state->capacity) {
            state->items.push_back(std::move(frame));
        } else {
            // Awaiting the executor completes without suspending, so the lock may stay held;
            // parking under the same lock as the check lets no take fall between the two.
            turn = WakeSignal::create(co_await asio::this_coro::executor);
            state->waiting_senders.push_back(turn);
        }
    }
    if (turn) {
        co_await turn->wait_until(std::chrono::steady_clock::time_point::max());
        std::lock_guard lock(state->mutex);
        // Woken either with a place kept for it, or because the reader has gone.
        if (state->reader_gone) co_return writer_ended();
        --state->reserved;
        state->items.push_back(std::move(frame));
    }
    state->reader_signal->notify();
    co_return common::Result<void>();
}

}  // namespace

WriterSender::WriterSender(std::shared_ptr<State> state, std::shared_ptr<SenderGroup> group)
    : state_(std::move(state)), group_(std::move(group)) {}

asio::awaitable<common::Result<void>> WriterSender::send(OutgoingFrame frame) const {
    // The coroutine gets its own copies of state and group, so this handle may be destroyed while
    // the send is pending.
    return send_in_turn(state_, group_, std::move(frame));
}

WriterReceiver::WriterReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

WriterReceiver& WriterReceiver::operator=(WriterReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

WriterReceiver::~WriterReceiver() { close(); }

WriterReceiver::Taken WriterReceiver::take() {
    std::shared_ptr<WakeSignal> next_sender;
    Taken taken;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) {
            // A reserved place means a woken sender's frame is still to come, so an empty queue
            // with one is not drained yet.
            taken.outcome = state_->senders_gone && state_->waiting_senders.empty() && state_->reserved == 0
                                ? Outcome::Drained
                                : Outcome::Empty;
            return taken;
        }
        taken.outcome = Outcome::Message;
        taken.frame = std::move(state_->items.front());
        state_->items.pop_front();
        if (!state_->waiting_senders.empty()) {
            next_sender = std::move(state_->waiting_senders.front());
            state_->waiting_senders.pop_front();
            // With capacity 64, 64 items and two parked senders, this leaves 63 items and 1
            // reserved: a newcomer still counts 64 and parks behind the second sender.
            ++state_->reserved;
        }
    }
    if (next_sender) next_sender->notify();
    return taken;
}

std::size_t WriterReceiver::waiting() const {
    std::lock_guard lock(state_->mutex);
    // Woken senders that have not appended their frame yet still count as waiting.
    return state_->waiting_senders.size() + state_->reserved;
}

const std::shared_ptr<WakeSignal>& WriterReceiver::signal() const { return state_->reader_signal; }

std::size_t WriterReceiver::close() {
    // A moved-from receiver has no state, and its destructor still comes here.
    if (!state_) return 0;
    std::deque<std::shared_ptr<WakeSignal>> waiting;
    std::deque<OutgoingFrame> discarded;  // freed outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->reader_gone) return 0;
        state_->reader_gone = true;
        discarded.swap(state_->items);
        waiting.swap(state_->waiting_senders);
    }
    // They find reader_gone set and fail before touching reserved, which was not raised for them.
    for (const auto& sender : waiting) sender->notify();
    return discarded.size();
}

// The capacity must be at least 1: with 0 a send parks, and take, finding no items, has no
// occasion to wake it.
std::pair<WriterSender, WriterReceiver> make_writer_queue(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<State>(capacity, WakeSignal::create(std::move(executor)));
    auto group = std::make_shared<SenderGroup>(state);
    return {WriterSender(state, std::move(group)), WriterReceiver(state)};
}

}  // namespace tarnoki::parts::orvanta
