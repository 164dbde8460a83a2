/*
 * Runs the command link as three loops that share the mode, a connection slot and a count of lost
 * pings. They take the locks in one order, mode, slot, count, and keep them across network waits,
 * so one loop at a time uses the connection. An empty slot is the request to reconnect: the pinger
 * empties it and the connector fills it. Text frames pass from the receiver through envelope
 * decoding to the dispatcher, and the acknowledgement goes back on the same connection. In
 * Autonomous mode all three idle and leave the slot as it is.
 */
#include "command/cc/cc_worker.hpp"

#include "command/cc/authenticate.hpp"
#include "command/cc/connection_url.hpp"
#include "command/cc/dispatcher.hpp"
#include "command/cc/envelope.hpp"
#include "common/pause.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnoki::parts::cc {
namespace asio = boost::asio;
namespace ws = common::ws;

namespace {

// Opens a connection with fresh credentials; logs every outcome.
asio::awaitable<std::optional<ws::WebSocket>> open_connection(const CommandContext& context) {
    auto executor = co_await asio::this_coro::executor;
    auto creds = co_await authenticate_to_cloud(executor, context.cloud);
    if (!creds) {
        LOG_ERROR(kCcHandlerTarget, "Cannot connect to API to open command and control link.");
        co_return std::nullopt;
    }
    LOG_INFO(kCcHandlerTarget, "Connecting to command and control channel {} at {}", creds->channel,
             context.consumer_base_url);
    std::string url =
        command_link_url(context.consumer_base_url, creds->channel, random_subscription_name(), creds->token);
    // Copied because the shared context is const and its options are needed again at the next
    // reconnect.
    auto options = context.websocket;
    auto connection = co_await ws::connect(executor, std::move(url), std::move(options));
    if (!connection) {
        LOG_ERROR(kCcHandlerTarget, "Could not create web socket connection: {}", connection.error().message);
        co_return std::nullopt;
    }
    LOG_INFO(kCcHandlerTarget, "Websocket connection created successfully");
    co_return std::move(*connection);
}

}  // namespace

asio::awaitable<void> start_cc_worker_loop(SharedConnectionMode mode,
                                           channel_manager::manager::SharedChannelManager channels,
                                           SharedRefreshProgramLogs refresh, SharedCommandContext context) {
    auto executor = co_await asio::this_coro::executor;
    // The loops get copies of this link and so share one slot and one count, which stay alive
    // after this coroutine has ended.
    CcLink link{std::move(mode), std::make_shared<common::Locked<std::optional<ws::WebSocket>>>(),
                std::make_shared<common::Locked<std::uint16_t>>(std::uint16_t{0})};
    const auto& timings = context->timings;
    // Each loop is handed over as a callable, since an awaitable can be awaited only once and a
    // new run needs a new coroutine.
    auto pinger = [link, context] { return cc_pinger(link, context); };
    core::spawn_loop(executor, pinger, std::string(kCcTarget), "Task cc_pinger failed a round", timings.pinger_pause);
    auto connector = [link, context] { return cc_connector(link, context); };
    core::spawn_loop(executor, connector, std::string(kCcTarget), "Task cc_connector failed a round",
                     timings.connector_pause);
    auto receiver = [link, channels, refresh, context] { return cc_receiver(link, channels, refresh, context); };
    core::spawn_loop(executor, receiver, std::string(kCcTarget), "Task cc_receiver failed a round",
                     timings.receiver_pause);
}

// Keeps the mode and the slot locked while a connection is opened, so the other two loops wait
// through the authorization and the handshake. A failed opening leaves the slot empty and is tried
// again after the pause.
asio::awaitable<void> cc_connector(CcLink link, SharedCommandContext context) {
    for (;;) {
        auto mode = co_await link.mode->lock();
        if (*mode == ConnectionMode::Autonomous) {
            mode.unlock();
            co_await common::pause(context->timings.connector_pause);
            continue;
        }
        {
            auto slot = co_await link.cc_socket->lock();
            if (!slot->has_value()) {
                LOG_INFO(kCcHandlerTarget, "Reconnecting");
                *slot = co_await open_connection(*context);
                // Pings lost on the old connection must not count against the new one: with 3 left
                // over and no new pong, the next ping would make it 4 and drop the link.
                if (slot->has_value()) {
                    auto lost = co_await link.lost_pings->lock();
                    *lost = 0;
                }
            }
        }
        mode.unlock();
        // Paused with nothing held: holding the slot here would let the receiver read only one frame per pause.
        co_await common::pause(context->timings.connector_pause);
    }
}

// Counts each ping as lost until a pong clears the count. On a silent link the first three pings
// give 1, 2 and 3, which are tolerated; the fourth gives 4, above kMaxLostPings, and empties the
// slot after four rounds of about 2 seconds at the default pause.
asio::awaitable<void> cc_pinger(CcLink link, SharedCommandContext context) {
    std::uint64_t pongs_looked_at = 0;
    for (;;) {
        // The pause opens the round, so a `continue` below releases the guards first and nothing
        // is locked during the wait.
        co_await common::pause(context->timings.pinger_pause);
        auto mode = co_await link.mode->lock();
        if (*mode == ConnectionMode::Autonomous) continue;
        auto slot = co_await link.cc_socket->lock();
        auto lost = co_await link.lost_pings->lock();
        if (!slot->has_value()) continue;
        // A pong counts once the connection has seen it: behind a backlog of slow commands the receiver reaches
        // it too late, and the link would be dropped with those commands still queued.
        if (const auto pongs = (*slot)->pongs_seen(); pongs != pongs_looked_at) {
            pongs_looked_at = pongs;
            *lost = 0;
        }
        auto sent = co_await (*slot)->ping();
        if (!sent) {
            LOG_INFO(kCcHandlerTarget, "Could not send a ping: {}", sent.error().message);
            slot->reset();
            continue;
        }
        *lost += 1;
        if (*lost > kMaxLostPings) {
            LOG_INFO(kCcHandlerTarget, "Maximum pings of {} lost", kMaxLostPings);
            slot->reset();
        }
    }
}

// Handles at most one frame per round. A command is dispatched with the mode and the slot still
// locked, so commands run one at a time, and pings and reconnects stand still until it is done.
asio::awaitable<void> cc_receiver(CcLink link, channel_manager::manager::SharedChannelManager channels,
                                  SharedRefreshProgramLogs refresh, SharedCommandContext context) {
    for (;;) {
        auto mode = co_await link.mode->lock();
        if (*mode == ConnectionMode::Autonomous) {
            mode.unlock();
            co_await common::pause(context->timings.receiver_pause);
            continue;
        }
        co_await common::pause(context->timings.receiver_pause);
        auto slot = co_await link.cc_socket->lock();
        if (!slot->has_value()) continue;
        auto frame = co_await (*slot)->next_frame(context->timings.frame_wait);
        // No frame just ends the round; this loop never empties the slot, so noticing a dead link
        // is left to the pinger.
        if (!frame) continue;
        if (frame->kind == ws::FrameKind::Pong) {
            auto lost = co_await link.lost_pings->lock();
            *lost = 0;
        } else if (frame->kind == ws::FrameKind::Text) {
            // The connection goes by reference; the slot's guard keeps the pinger from destroying
            // it before the acknowledgement is written.
            co_await pre_prepare_message_proc(std::move(frame->data), **slot, channels, refresh, context);
        }
        // Guards release in reverse order: the slot first, then the mode.
    }
}

asio::awaitable<void> pre_prepare_message_proc(std::string frame_text, ws::WebSocket& connection,
                                               channel_manager::manager::SharedChannelManager channels,
                                               SharedRefreshProgramLogs refresh, SharedCommandContext context) {
    const auto envelope = decode_message_envelope(frame_text);
    if (!envelope) {
        LOG_INFO(kCcHandlerTarget, "Unable to decode JSON");
        co_return;
    }
    auto payload = envelope->decode_payload();
    if (!payload) {
        LOG_INFO(kCcHandlerTarget, "Error: {}", payload.error().message);
        co_return;
    }
    // Passes a copy, as the payload is examined again below. An exception from here leaves the
    // message unacknowledged, while a failure that is only logged does not show: the decision
    // below rests on the payload alone.
    co_await parse_and_switch_message(*payload, std::move(channels), std::move(refresh), std::move(context));
    if (!should_acknowledge(*payload)) co_return;
    auto sent = co_await connection.write_text(acknowledgement_frame(envelope->messageId));
    if (sent) {
        LOG_INFO(kCcHandlerTarget, "Sent ACK for message");
    } else {
        LOG_ERROR(kCcHandlerTarget, "Failed to send ACK: {}", sent.error().message);
    }
}

}  // namespace tarnoki::parts::cc
