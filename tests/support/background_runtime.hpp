#pragma once
// A multi-threaded io_context running for the length of one test, where every hand-over between tasks goes through
// a strand (the agent's own runtime, common::Workers, runs one io_context per thread); the test thread watches the
// peers meanwhile. Tasks still running at the end are destroyed with it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

namespace tarnoki::testing {

class BackgroundRuntime {
public:
    explicit BackgroundRuntime(int threads = 2) : io_(threads), work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~BackgroundRuntime() { stop(); }

    // Ends the threads (again: nothing). The io_context itself lives on until the destructor, so a thread outside the
    // runtime that still hands it a result meanwhile finds it stopped, not freed.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    BackgroundRuntime(const BackgroundRuntime&) = delete;
    BackgroundRuntime& operator=(const BackgroundRuntime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    void spawn(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    }

    // Runs `task` on the runtime and waits for its value, at most `limit` (then throws).
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
        return future.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `timeout` passes; the last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarnoki::testing
