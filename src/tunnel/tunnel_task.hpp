#pragma once
// The tunnel's long-lived task: while the agent is online it authorizes, opens the consumer and producer websockets
// of the publish/subscribe service and serves the consumer, starting one request task per tunnelled request and
// one producer writer per connection; after any failure it tries again after a back-off.

#include "api/cloud_context.hpp"
#include "common/http/client.hpp"
#include "common/ws/websocket.hpp"
#include "core/cc_global.hpp"
#include "core/settings.hpp"
#include "tunnel/forward.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tarnoki::parts::orvanta {

struct TunnelTimings {
    std::chrono::steady_clock::duration autonomous_pause = std::chrono::seconds(5);
    std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
    std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
    std::chrono::steady_clock::duration consumer_ping_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration producer_ping_period = std::chrono::seconds(60);
};

struct TunnelContext {
    api::CloudContext cloud;
    std::string consumer_base_url;
    std::string producer_base_url;
    // Both websockets: 64 MiB messages.
    common::ws::ConnectOptions websocket;
    // The one client of every tunnelled request.
    common::http::ClientOptions forward_client;
    ForwardLimits forward_limits;
    TunnelTimings timings;

    static TunnelContext from_settings(const core::Settings& settings);
};

// The websocket settings of both tunnel connections.
common::ws::ConnectOptions tunnel_websocket_options();

// Returns only when the agent id is empty or the tunnel's HTTP client cannot be built.
boost::asio::awaitable<void> orvanta_tunnel_task(cc::SharedConnectionMode mode,
                                                 std::shared_ptr<const TunnelContext> context);

// Runs orvanta_tunnel_task for the life of the process, detached, on `executor`.
void spawn_orvanta_tunnel(boost::asio::any_io_executor executor, cc::SharedConnectionMode mode,
                          std::shared_ptr<const TunnelContext> context);

}  // namespace tarnoki::parts::orvanta
