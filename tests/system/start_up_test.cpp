// The start-up thread waiting for the command-and-control start-up on a running runtime: a start-up that fails is
// logged, and the agent goes on instead of ending in std::terminate.

#include "app/descriptor_limit.hpp"
#include "app/start_up.hpp"
#include "core/config.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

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
        await_start_up(runtime.io().get_executor(), start_up(c.after_a_wait, ended));
        EXPECT_EQ(ended, c.ends);
        EXPECT_THAT(log.records(), ElementsAreArray(c.logged));
    }

    // Going on without the configuration would leave the agent without its command link for good.
    testing::LogCapture log;
    Runtime runtime;
    bool ended = false;
    EXPECT_THROW(await_start_up(runtime.io().get_executor(),
                                start_up([] { throw parts::config::ConfigUnavailable("no descriptors"); }, ended)),
                 parts::config::ConfigUnavailable);
    EXPECT_THAT(log.records(), ::testing::IsEmpty());
}

TEST(StartUp, SoftDescriptorLimitRisesToTheHardOneAtMost65536) {
    const struct {
        rlim_t soft;
        rlim_t hard;
        rlim_t raised;
    } cases[] = {
        {1024, 4096, 4096},     {1024, 524288, 65536},    {1024, RLIM_INFINITY, 65536},
        {1024, 1024, 1024},     {65536, 1048576, 65536},  {100000, 200000, 100000},
        {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
    };
    for (const auto& c : cases) EXPECT_EQ(raised_soft_limit({c.soft, c.hard}), c.raised) << c.soft << " " << c.hard;

    // Applied to this process's own limit, in a child of its own.
    const auto raise_from_1024 = [] {
        rlimit limit{.rlim_cur = 1024, .rlim_max = 4096};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        raise_descriptor_limit();
        ::getrlimit(RLIMIT_NOFILE, &limit);
        ::_exit(limit.rlim_cur == 4096 && limit.rlim_max == 4096 ? 0 : 1);
    };
    EXPECT_EXIT(raise_from_1024(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnoki::app
