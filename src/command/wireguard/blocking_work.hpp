#pragma once
// Blocking calls (child processes, the routing-table read) run on a thread of their own, so the event loop keeps
// serving every other task while they wait.

#include "common/blocking_work.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tarnoki::parts::cc::wireguard {

// One process-wide thread, created on first use and never shut down; refreshes take turns, so one is enough.
boost::asio::any_io_executor blocking_executor();

// Runs `fn` (returning a common::Result) on the blocking thread and resumes the caller on its own executor.
template <class Fn>
auto run_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    return common::async_run_blocking(blocking_executor(), std::move(fn), boost::asio::use_awaitable);
}

}  // namespace tarnoki::parts::cc::wireguard
