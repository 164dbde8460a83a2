/*
 * Runs a coroutine on an io_context served by a pool of threads and reports a missed deadline or
 * an escaped exception as a test failure instead of passing it to the caller.
 */
#include "support/run_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <thread>
#include <vector>

namespace tarnoki::testing {

void run_threads(boost::asio::io_context& ctx, boost::asio::awaitable<void> body, std::chrono::seconds deadline,
                 int threads) {
    bool finished = false;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
        error = e;
        finished = true;
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run_for(deadline); });
    // The joins order the handler's writes to `error` and `finished` before the reads below, so
    // neither needs a lock.
    for (auto& t : pool) t.join();
    EXPECT_TRUE(finished) << "did not finish before the deadline";
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "test body threw: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "test body threw";
    }
}

void run_threads(boost::asio::awaitable<void> body) {
    boost::asio::io_context ctx;
    run_threads(ctx, std::move(body));
}

}  // namespace tarnoki::testing
