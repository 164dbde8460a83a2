#include "common/watchdog.hpp"

namespace tarnoki::common {

struct Watchdog::State {
    explicit State(boost::asio::any_io_executor serial) : timer(std::move(serial)) {}

    boost::asio::steady_timer timer;
    Watched* watched = nullptr;
    bool fired = false;
    bool stopped = false;
};

Watchdog::Watchdog(boost::asio::any_io_executor serial) : state_(std::make_shared<State>(std::move(serial))) {}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start(Watched& watched, std::shared_ptr<const void> keep) {
    state_->watched = &watched;
    check(state_, std::move(keep));
}

void Watchdog::recheck() { state_->timer.cancel(); }

void Watchdog::stop() {
    state_->stopped = true;
    state_->timer.cancel();
}

bool Watchdog::fired() const { return state_->fired; }

boost::asio::any_io_executor Watchdog::get_executor() const { return state_->timer.get_executor(); }

// A plain handler on the serial executor, not a task of its own: nothing to spawn per watched stream. A cancelled
// wait only means "look again", so the one wait in flight serves every change of the deadline.
void Watchdog::check(const std::shared_ptr<State>& state, std::shared_ptr<const void> keep) {
    if (state->stopped) return;
    const auto due = state->watched->watchdog_due();
    if (Clock::now() >= due) {
        state->fired = true;
        state->watched->watchdog_expired();
        return;
    }
    state->timer.expires_at(due);
    state->timer.async_wait([state, keep = std::move(keep)](const boost::system::error_code&) mutable {
        check(state, std::move(keep));
    });
}

}  // namespace tarnoki::common
