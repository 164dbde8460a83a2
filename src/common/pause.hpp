#pragma once
// A coroutine's wait of a fixed time on its own executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tarnoki::common {

// Throws boost::system::system_error (operation_aborted) when cancelled, which ends the waiting coroutine.
boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

}  // namespace tarnoki::common
