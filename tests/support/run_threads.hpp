#pragma once
// Runs one coroutine on a context served by several threads, under a deadline so that a hang fails the test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace tarnoki::testing {

// Whatever a pending coroutine refers to is declared before `ctx`, so it outlives the frames the context destroys.
// Cancellation signals are the exception: they keep an executor, so they go after it.
void run_threads(boost::asio::io_context& ctx, boost::asio::awaitable<void> body,
                 std::chrono::seconds deadline = std::chrono::seconds(30), int threads = 4);
// On a context of its own.
void run_threads(boost::asio::awaitable<void> body);

}  // namespace tarnoki::testing
