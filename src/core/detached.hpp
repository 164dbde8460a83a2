#pragma once
// Detached tasks: nothing waits for them, so an exception that escapes one is logged here rather than lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace tarnoki::core {

// Logs "<what>: <reason>" at error level, or "<what>" for an exception that carries no reason; nothing for none.
void log_task_end(std::string_view target, std::string_view what, std::exception_ptr failure) noexcept;

// Starts `task` on `executor` and returns at once; an escaped exception is logged as log_task_end says.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string target,
                    std::string what);

}  // namespace tarnoki::core
