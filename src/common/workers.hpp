#pragma once
// The runtime's worker threads: one io_context per thread, each run by its thread alone. A task lives on one
// worker together with its sockets and timers, so none of its steps wakes another thread; only what tasks on
// different workers share crosses between them (an async mutex handing over its lock, a signal, a hop with
// await_on). A post to an io_context that several threads run wakes a sleeping one every time, which on a small
// board costs more than most of the work it hands over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarnoki::common {

class Workers {
public:
    // Hears of an exception that escaped a handler; the worker then goes on serving its other tasks.
    using FailureHandler = std::function<void(std::exception_ptr)>;

    // Starts `count` workers (at least one).
    explicit Workers(unsigned count, FailureHandler on_failure = {});
    // Stops the workers and destroys what is still queued on them.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return contexts_.size(); }
    // The executor of worker `index` (modulo the count).
    boost::asio::any_io_executor executor(std::size_t index) const;
    // The workers in turn, for tasks that share nothing with the one that starts them.
    boost::asio::any_io_executor next();

    // Ends the threads once their current handler returns (again: nothing).
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    struct Context;

    FailureHandler on_failure_;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

// Whether the calling thread is the one worker that runs `executor`'s io_context (a strand's included): work for
// that executor may then run right here, without a hop.
bool runs_here(const boost::asio::any_io_executor& executor);

// `executor` itself where one worker alone runs its io_context; otherwise a new strand on it, so that what shares
// the returned executor never runs at the same time.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

// The execution context whose services every worker of one Workers shares (the first worker's), so that a
// process-wide service stays one; `executor`'s own context when it belongs to no Workers.
boost::asio::execution_context& shared_context(const boost::asio::any_io_executor& executor);

// For a new task that shares nothing with the caller: the next worker of the Workers that `executor` belongs to,
// or `executor` itself when it belongs to none.
boost::asio::any_io_executor spread(const boost::asio::any_io_executor& executor);

}  // namespace tarnoki::common
