#pragma once
// The commands that restart the WireGuard interface. Each runs without a shell, off the event loop, and logs its
// own failures under the target "tarnoki::parts::cc::wireguard". A command that outlives its limit is killed with
// everything it started and counts as failed.

#include "command/wireguard/wireguard_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnoki::parts::cc::wireguard {

// "ip link show <interface>" ended with status 0. A check that cannot run is logged and counts as absent.
boost::asio::awaitable<bool> interface_exists(std::string interface, WireguardCommandLimits limits);

// "sudo wg-quick down <interface>"; a failure is logged and otherwise ignored.
boost::asio::awaitable<void> bring_down_interface(std::string interface, WireguardCommandLimits limits);

// "sudo wg-quick up <interface>"; true when it ended with status 0.
boost::asio::awaitable<bool> bring_up_interface(std::string interface, WireguardCommandLimits limits);

// "sudo sysctl net.ipv4.ip_forward=1"; the outcome is logged only.
boost::asio::awaitable<void> enable_packet_forwarding(WireguardCommandLimits limits);

}  // namespace tarnoki::parts::cc::wireguard
