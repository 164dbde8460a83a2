#pragma once
// Runs one coroutine to its end on a fresh io_context, under a deadline so that a hang fails the test.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tarnoki::testing {

// `make` receives the io_context's executor and returns the awaitable to run.
template <class Make>
auto run_async(Make make, std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
    using Awaitable = decltype(make(std::declval<boost::asio::any_io_executor>()));
    using T = typename Awaitable::value_type;
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    auto task = make(io.get_executor());
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) failure = e;
        else result.emplace(std::move(value));
    });
    io.run_for(deadline);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the coroutine did not finish before its deadline");
    return std::move(*result);
}

}  // namespace tarnoki::testing
