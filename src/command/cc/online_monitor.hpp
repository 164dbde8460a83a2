#pragma once
// The online monitor: the only writer of the connection mode. Each tick tries an authorization; success means
// online, failure autonomous. Every switch to online also starts a WireGuard refresh.

#include "command/cc/context.hpp"
#include "core/cc_global.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnoki::parts::cc {

// Runs for ever.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode mode, SharedCommandContext context);

// Spawns the monitor as a detached loop on `executor` and returns at once. A round that ends in an exception is
// logged, and the monitor goes on after one period.
void start_online_monitor(boost::asio::any_io_executor executor, SharedConnectionMode mode,
                          SharedCommandContext context);

}  // namespace tarnoki::parts::cc
