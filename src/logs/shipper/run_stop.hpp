#pragma once
// The stop signal of one run of the log shipper. A run and its tail tasks live on one strand; the signal reaches
// every wait of theirs there: sleeps, the Docker log reads and the cloud and engine calls. A send on a log channel
// is never interrupted, as a half-written frame would ruin the channel for every program.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tarnoki::parts::cc::program_logs {

class RunStop {
public:
    // `strand` is the run's; every member but request() is used on it.
    explicit RunStop(boost::asio::strand<boost::asio::any_io_executor> strand);

    const boost::asio::strand<boost::asio::any_io_executor>& strand() const;

    // From any thread: the run and its tasks stop at their next wait, or at once in one.
    void request() const;
    bool stopped() const;

    // Sleeps `duration`; false when the stop came first.
    boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration duration) const;
    // Until the stop.
    boost::asio::awaitable<void> wait() const;

    // `hook` runs once, on the strand, when the stop comes, unless removed first.
    std::uint64_t on_stop(std::function<void()> hook) const;
    void remove_hook(std::uint64_t id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `operation` until it completes or the stop comes; nothing in the second case (the operation is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> until_stopped(const RunStop& stop, boost::asio::awaitable<T> operation) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto [order, failure, value, stop_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                         asio::co_spawn(executor, stop.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_failure;
    if (order[0] == 1) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::optional<T>(std::move(value));
}

}  // namespace tarnoki::parts::cc::program_logs
