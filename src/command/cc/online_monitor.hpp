#pragma once
// The online monitor: the only writer of the connection mode. Each tick tries an authorization; success means
// online, failure autonomous. Every switch to online also starts a WireGuard refresh.

#include "command/cc/context.hpp"
#include "core/cc_global.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnoki::parts::cc {

// Runs for ever.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode mode, SharedCommandContext context);

}  // namespace tarnoki::parts::cc
