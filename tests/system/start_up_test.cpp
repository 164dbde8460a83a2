// The start-up thread waiting for the command-and-control start-up on a running runtime: a start-up that fails is
// logged, and the agent goes on instead of ending in std::terminate.

#include "app/start_up.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

namespace tarnoki::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// The agent's runtime in small: a worker thread that the start-up thread is not.
class Runtime {
public:
    Runtime() : work_(io_.get_executor()), worker_([this] { io_.run_for(60s); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        worker_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread worker_;
};

asio::awaitable<void> start_up(std::function<void()> after_a_wait, bool& ended) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    after_a_wait();
    ended = true;
}

TEST(StartUp, AFailedStartUpIsLoggedAndTheAgentGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> after_a_wait;
        std::vector<std::string> logged;
        bool ends;
    };
    const Case cases[] = {
        {"success", [] {}, {}, true},
        {"runtime_error", [] { throw std::runtime_error("no channel manager"); },
         {"ERROR: Command and control start-up failed: no channel manager"}, false},
        {"bad_alloc", [] { throw std::bad_alloc(); }, {"ERROR: Command and control start-up failed: std::bad_alloc"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        Runtime runtime;
        bool ended = false;
        await_start_up(runtime.io(), start_up(c.after_a_wait, ended));
        EXPECT_EQ(ended, c.ends);
        EXPECT_THAT(log.records(), ElementsAreArray(c.logged));
    }
}

}  // namespace
}  // namespace tarnoki::app
