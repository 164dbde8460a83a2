#pragma once
// The one signal from a producer writer back to its consumer loop: set when the writer ends. The loop also learns
// of it when the writer's side is dropped without being set.

#include "common/wake_signal.hpp"

#include <memory>
#include <utility>

namespace tarnoki::parts::orvanta {

using common::WakeSignal;

namespace producer_lost_detail {
struct State;
}

class ProducerLostReceiver;

class ProducerLostSender {
public:
    ProducerLostSender(ProducerLostSender&&) noexcept = default;
    ProducerLostSender& operator=(ProducerLostSender&&) noexcept;
    ProducerLostSender(const ProducerLostSender&) = delete;
    ProducerLostSender& operator=(const ProducerLostSender&) = delete;
    ~ProducerLostSender();

    void set();

private:
    friend std::pair<ProducerLostSender, ProducerLostReceiver> make_producer_lost(std::shared_ptr<WakeSignal>);
    explicit ProducerLostSender(std::shared_ptr<producer_lost_detail::State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<producer_lost_detail::State> state_;
};

class ProducerLostReceiver {
public:
    // Set, or the sender gone.
    bool changed() const;
    bool value() const;

private:
    friend std::pair<ProducerLostSender, ProducerLostReceiver> make_producer_lost(std::shared_ptr<WakeSignal>);
    explicit ProducerLostReceiver(std::shared_ptr<producer_lost_detail::State> state) : state_(std::move(state)) {}
    std::shared_ptr<producer_lost_detail::State> state_;
};

// Starts false; `receiver_signal` is notified at every change.
std::pair<ProducerLostSender, ProducerLostReceiver> make_producer_lost(std::shared_ptr<WakeSignal> receiver_signal);

}  // namespace tarnoki::parts::orvanta
