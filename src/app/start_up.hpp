#pragma once
// The start-up thread waiting for the command-and-control start-up, which runs on the runtime's workers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tarnoki::app {

inline constexpr std::string_view kStartUpFailure = "Command and control start-up failed";

// Runs `start_up` on `worker` and blocks until it has ended. It has no failure of its own: an exception that
// escapes it is logged at error level ("Command and control start-up failed: <reason>") and the agent goes on;
// only a configuration that could not be read for want of resources is thrown on, for the start to end with it.
// Never call it from one of the runtime's workers.
void await_start_up(boost::asio::any_io_executor worker, boost::asio::awaitable<void> start_up);

}  // namespace tarnoki::app
