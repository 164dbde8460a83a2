#pragma once
// Detached tasks: nothing waits for them, so an exception that escapes one is logged here rather than lost.
// One-shot tasks end with it; long-lived loops go on (spawn_loop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tarnoki::core {

// Logs "<what>: <reason>" at error level, or "<what>" for an exception that carries no reason; nothing for none.
// Out of memory for the line itself, it gives up quietly.
void log_task_end(std::string_view target, std::string_view what, std::exception_ptr failure) noexcept;

// Starts `task` on `executor` and returns at once; an escaped exception is logged as log_task_end says.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string target,
                    std::string what);

// Makes a fresh coroutine of a long-lived loop.
using LoopFactory = std::function<boost::asio::awaitable<void>()>;

// Starts a long-lived loop on `executor` and returns at once. An exception that escapes the loop (a bad_alloc on a
// large frame, say) is logged as log_task_end says; after `pause` a fresh coroutine from `make_loop` carries on.
// Whatever must outlive such a round therefore lives in what the factory captures, not in the loop's locals. The
// loop ends only when one of its coroutines returns.
void spawn_loop(boost::asio::any_io_executor executor, LoopFactory make_loop, std::string target, std::string what,
                std::chrono::steady_clock::duration pause);

}  // namespace tarnoki::core
