#pragma once
// Blocking calls (child processes, the routing-table read) run on a thread of their own, so the event loop keeps
// serving every other task while they wait.

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace tarnoki::parts::cc::wireguard {

// One process-wide thread, created on first use and never shut down; refreshes take turns, so one is enough.
boost::asio::any_io_executor blocking_executor();

// Runs `fn` (returning a common::Result) on the blocking thread and resumes the caller on its own executor. An
// exception from `fn` becomes an error value rather than a lost thread.
template <class Fn>
auto run_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    auto initiation = [](auto handler, Fn work_fn) {
        auto pool = blocking_executor();
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, pool));
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                 work_fn = std::move(work_fn)]() mutable {
            R result = common::make_error("blocking work failed");
            try {
                result = work_fn();
            } catch (const std::exception& e) {
                result = common::make_error(e.what());
            }
            auto target = work.get_executor();
            boost::asio::dispatch(target, boost::asio::append(std::move(handler), std::move(result)));
            work.reset();
        });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace tarnoki::parts::cc::wireguard
