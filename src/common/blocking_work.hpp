#pragma once
// Blocking calls (child processes, file reads) run on an executor meant for them, so the event loop keeps serving
// every other task while they wait.

#include "common/result.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace tarnoki::common {

// Runs `fn` (returning a Result) on `blocking_pool`, completing with void(that Result) on the handler's associated
// executor; handlers without one complete on the pool. An exception from `fn` becomes an error value.
template <class Executor, class Fn, class CompletionToken>
auto async_run_blocking(Executor blocking_pool, Fn fn, CompletionToken&& token) {
    using R = std::invoke_result_t<Fn&>;
    auto initiation = [](auto handler, Executor pool, Fn work_fn) {
        // The guard keeps the caller's context alive (and run() from returning) while the work runs.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, pool));
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                 work_fn = std::move(work_fn)]() mutable {
            R result = make_error("blocking work failed");
            try {
                result = work_fn();
            } catch (const std::exception& e) {
                // An escaping exception would kill a pool thread and leave the caller waiting forever.
                result = make_error(e.what());
            }
            auto target = work.get_executor();
            boost::asio::dispatch(target, boost::asio::append(std::move(handler), std::move(result)));
            work.reset();
        });
    };
    return boost::asio::async_initiate<CompletionToken, void(R)>(std::move(initiation), token, std::move(blocking_pool),
                                                                 std::move(fn));
}

}  // namespace tarnoki::common
