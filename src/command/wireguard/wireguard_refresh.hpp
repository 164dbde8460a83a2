#pragma once
// The WireGuard refresh: report the routing table, fetch the interface's configuration from the cloud, rewrite
// it, restart the interface and tell the cloud the relay changes are in place. Refreshes of one process take
// turns: one that starts while another runs waits for it.

#include "command/wireguard/cloud_requests.hpp"
#include "command/wireguard/wireguard_context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>

namespace tarnoki::parts::cc {

// 05:00:00 to 05:02:59 device local time (TZ when set, else the system's zone): refreshes stay away.
bool in_quiet_window(std::chrono::system_clock::time_point now);

// One whole refresh; every outcome is logged. Does nothing inside the quiet window.
boost::asio::awaitable<void> get_latest_wireguard_config(WireguardContext context);

// Rewrites the configuration file and restarts the interface. True when the file was written and the interface
// came up.
boost::asio::awaitable<bool> update_wireguard_config(wireguard::CloudLinkGetWireguardConfigResponse response,
                                                     const WireguardContext& context);

// Starts a refresh as a detached task on `executor` and returns at once; an exception that escapes it is logged.
void spawn_wireguard_refresh(boost::asio::any_io_executor executor, WireguardContext context);

// The "wireguard:let-latest-config" command: logs that it responds, then spawns a refresh.
void handle_request_to_get_latest_wireguard_config(boost::asio::any_io_executor executor, WireguardContext context);

// Completion of a spawned refresh: logs an escaped exception, if any.
void log_refresh_end(std::exception_ptr failure) noexcept;

}  // namespace tarnoki::parts::cc
