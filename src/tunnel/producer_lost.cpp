/*
 * Shares two atomic flags and a wake signal between one sender and one receiver, so that a loop
 * waiting on the signal learns that the other side was set or has gone.
 */
#include "tunnel/producer_lost.hpp"

#include <atomic>

namespace tarnoki::parts::orvanta {

namespace producer_lost_detail {
struct State {
    explicit State(std::shared_ptr<WakeSignal> signal) : signal(std::move(signal)) {}
    std::atomic<bool> value{false};
    std::atomic<bool> changed{false};
    // Const, so it is the signal given at creation for as long as either side holds the state.
    const std::shared_ptr<WakeSignal> signal;
};
}  // namespace producer_lost_detail

ProducerLostSender& ProducerLostSender::operator=(ProducerLostSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProducerLostSender::~ProducerLostSender() { release(); }

void ProducerLostSender::set() {
    // Both flags are stored before the notification, so a woken loop already finds them.
    state_->value = true;
    state_->changed = true;
    state_->signal->notify();
}

// Leaves value as it was: a sender dropped unset reads as changed with value false. A moved-from
// sender has no state and signals nothing.
void ProducerLostSender::release() {
    if (!state_) return;
    state_->changed = true;
    state_->signal->notify();
    state_.reset();
}

bool ProducerLostReceiver::changed() const { return state_->changed; }
bool ProducerLostReceiver::value() const { return state_->value; }

std::pair<ProducerLostSender, ProducerLostReceiver> make_producer_lost(std::shared_ptr<WakeSignal> receiver_signal) {
    auto state = std::make_shared<producer_lost_detail::State>(std::move(receiver_signal));
    return {ProducerLostSender(state), ProducerLostReceiver(state)};
}

}  // namespace tarnoki::parts::orvanta
