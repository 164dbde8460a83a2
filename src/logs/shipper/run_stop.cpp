#include "logs/shipper/run_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

namespace tarnoki::parts::cc::program_logs {

namespace asio = boost::asio;

struct RunStop::State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    // Waits may run off the strand (raced inside a parallel group on the caller's executor), so the signal's state
    // is guarded here and a hook only ever reaches a timer that is still alive.
    mutable std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> hooks;
};

RunStop::RunStop(asio::strand<asio::any_io_executor> strand) : state_(std::make_shared<State>(std::move(strand))) {}

const asio::strand<asio::any_io_executor>& RunStop::strand() const { return state_->strand; }

void RunStop::request() const {
    asio::post(state_->strand, [state = state_] {
        std::map<std::uint64_t, std::function<void()>> hooks;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) return;
            state->stopped = true;
            hooks = std::move(state->hooks);
            state->hooks.clear();
        }
        for (auto& [id, hook] : hooks) hook();
    });
}

bool RunStop::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

std::uint64_t RunStop::on_stop(std::function<void()> hook) const {
    std::lock_guard lock(state_->mutex);
    const auto id = ++state_->next_id;
    state_->hooks.emplace(id, std::move(hook));
    return id;
}

void RunStop::remove_hook(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->hooks.erase(id);
}

asio::awaitable<bool> RunStop::sleep(std::chrono::steady_clock::duration duration) const {
    if (stopped()) co_return false;
    // Shared with the hook: a stop taken from another thread may still cancel it after this wait has ended.
    auto timer = std::make_shared<asio::steady_timer>(state_->strand, duration);
    const auto hook = on_stop([weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto alive = weak.lock()) alive->cancel();
    });
    // A stop between the first look and the hook would otherwise be missed for the whole sleep.
    if (stopped()) {
        remove_hook(hook);
        co_return false;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    remove_hook(hook);
    co_return !stopped();
}

asio::awaitable<void> RunStop::wait() const {
    // Raced against an operation, this wait is cancelled when the operation wins.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    while (co_await sleep(std::chrono::hours(24))) {
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace tarnoki::parts::cc::program_logs
