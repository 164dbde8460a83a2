/*
 * Keeps a tunnel up that takes HTTP requests from one WebSocket and returns their answers over
 * another. Each round waits while the agent is in autonomous mode, authorizes, connects both
 * sockets and serves them until either is lost, then waits out a back-off and begins again. While
 * serving, one loop reads the consumer side, acknowledges each readable frame and starts its
 * request as a detached task, whose reply goes through a queue to a separate writer task on the
 * producer side. A single wake signal tells that loop of new frames and of a lost producer.
 */
#include "tunnel/tunnel_task.hpp"

#include "api/agent_api.hpp"
#include "common/pause.hpp"
#include "core/config.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/frame_pump.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/producer_lost.hpp"
#include "tunnel/tunnel_urls.hpp"
#include "tunnel/writer_queue.hpp"
#include "tunnel/writer_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <variant>

namespace tarnoki::parts::orvanta {
namespace asio = boost::asio;
namespace ws = common::ws;
using Clock = std::chrono::steady_clock;

namespace {

// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB; it bounds a message on both sockets,
// which share the same options.
constexpr std::size_t kTunnelMessageLimit = 64u << 20;

// One back-off for every cause of a retry; only a connection that comes up resets it.
class Backoff {
public:
    // Keeps a reference to the timings, so their owner must outlive this object; the tunnel task
    // does so by holding the context.
    explicit Backoff(const TunnelTimings& timings) : timings_(timings), current_(timings.first_backoff) {}
    Clock::duration current() const { return current_; }
    void reset() { current_ = timings_.first_backoff; }
    // Waits first and grows afterwards, so current() is the length of the next wait. With a first
    // back-off of 1 s and a maximum of 5 s, the waits are 1, 2, 4, 5, 5 s.
    asio::awaitable<void> wait_and_grow() {
        co_await common::pause(current_);
        current_ = std::min(current_ * 2, timings_.max_backoff);
    }

private:
    const TunnelTimings& timings_;
    Clock::duration current_;
};

// Whether the serving loop goes on with this connection. An unreadable message is no reason to end
// it; a failed acknowledgement is.
enum class Serving { Continue, End };

// Shared pointers, because the consumer is used by both the frame pump and the serving loop, and
// the producer is handed to the detached writer task.
struct Connection {
    std::shared_ptr<ws::WebSocket> consumer;
    std::shared_ptr<ws::WebSocket> producer;
};

// Authorizes and connects both sides; logs every failure and waits out the back-off after it. Nothing when the
// attempt failed.
asio::awaitable<std::optional<Connection>> connect_both(const TunnelContext& context, const std::string& agent_id,
                                                        Backoff& backoff) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<api::AuthorizeResponse> answer;
    {
        // The block drops the API client before the sockets are opened; only the answer is kept.
        api::AgentApi api(executor, context.cloud);
        answer = co_await api.authorize();
    }
    if (!answer) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: auth failed, retrying...");
        co_await backoff.wait_and_grow();
        co_return std::nullopt;
    }
    // A reference into the answer, which stays in this coroutine's frame across both connects. The
    // tokens are fetched anew for every attempt.
    const auto& tokens = answer->orvantaTunnel;
    LOG_INFO(kLogTarget, "Orvanta tunnel connecting consumer={} producer={}", consumer_topic(agent_id),
             PRODUCER_TOPIC);
    // The consumer comes first, so when it fails no producer connection has been opened.
    auto consumer = co_await ws::connect(
        executor, consumer_url(context.consumer_base_url, agent_id, tokens.consumerToken), context.websocket);
    if (!consumer) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: consumer connect failed: {}", consumer.error().message);
        co_await backoff.wait_and_grow();
        co_return std::nullopt;
    }
    auto producer = co_await ws::connect(executor, producer_url(context.producer_base_url, tokens.producerToken),
                                         context.websocket);
    if (!producer) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: producer connect failed: {}", producer.error().message);
        co_await backoff.wait_and_grow();
        // The consumer connection goes only now, without a close frame.
        co_return std::nullopt;
    }
    co_return Connection{std::make_shared<ws::WebSocket>(std::move(*consumer)),
                         std::make_shared<ws::WebSocket>(std::move(*producer))};
}

// Acknowledges a readable frame before its request starts; an unreadable one is skipped unacknowledged.
asio::awaitable<Serving> on_text_frame(ws::WebSocket& consumer, std::string text, const ForwardContext& forward,
                                       const WriterSender& replies) {
    // Taken before the text is moved away, since both log lines below need it.
    const std::size_t size = text.size();
    auto unwrapped = unwrap_from_pulsar(std::move(text));
    if (!unwrapped) {
        LOG_DEBUG(kLogTarget, "Orvanta tunnel: raw frame: ({} bytes)", size);
        LOG_WARN(kLogTarget, "Orvanta tunnel: failed to unwrap message: {}", unwrapped.error().message);
        co_return Serving::Continue;
    }
    auto& [message, message_id] = *unwrapped;
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: raw frame: messageId={} ({} bytes)", message_id, size);
    // The acknowledgement is awaited, so if writing it fails the request is never started and the
    // connection ends.
    if (!co_await consumer.write_text(acknowledgement_frame(message_id))) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to ack, reconnecting");
        co_return Serving::End;
    }
    // A response on the request topic is none of ours.
    if (auto* request = std::get_if<TunnelMessage::Request>(&message.value)) {
        // The sink captures its own copy of the sender, because the detached request task may
        // outlast this call and the serving loop.
        ReplySink reply = [replies](OutgoingFrame frame) { return replies.send(std::move(frame)); };
        // Detached, so a slow request does not keep the loop from reading further frames, and
        // several requests can run at once.
        core::spawn_detached(co_await asio::this_coro::executor,
                             tunnel_request_task(forward, std::move(reply), std::move(*request)),
                             std::string(kLogTarget), "Orvanta tunnel: request task failed");
    }
    co_return Serving::Continue;
}

asio::awaitable<Serving> on_consumer_frame(ws::WebSocket& consumer, ws::Frame frame, const ForwardContext& forward,
                                           const WriterSender& replies) {
    switch (frame.kind) {
    case ws::FrameKind::End:
        // Both outcomes end the serving; they differ only in how they are logged.
        if (ended_cleanly(frame)) {
            LOG_INFO(kLogTarget, "Orvanta tunnel: consumer stream ended");
        } else {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: consumer error: {}", frame.data);
        }
        co_return Serving::End;
    case ws::FrameKind::Close:
        LOG_INFO(kLogTarget, "Orvanta tunnel: consumer closed");
        co_return Serving::End;
    case ws::FrameKind::Text:
        co_return co_await on_text_frame(consumer, std::move(frame.data), forward, replies);
    case ws::FrameKind::Ping:  // answered with its payload by the connection itself
    case ws::FrameKind::Pong:
    case ws::FrameKind::Binary:
        co_return Serving::Continue;
    }
    // Every case above returns, so this is reached only by a kind that is none of the listed
    // values.
    co_return Serving::Continue;
}

// Serves one connection until it ends, then waits out the back-off before the connection is dropped.
asio::awaitable<void> serve(const TunnelContext& context, Connection connection, const ForwardContext& forward,
                            Backoff& backoff) {
    auto executor = co_await asio::this_coro::executor;
    // The pump and the producer-lost state share this one signal, so a wake-up does not say which
    // of them has news; the loop checks both.
    const auto wake = WakeSignal::create(executor);
    auto [replies, queue] = make_writer_queue(executor);
    auto [lost_sender, producer_lost] = make_producer_lost(wake);
    core::spawn_detached(executor,
                         tunnel_writer_task(connection.producer, std::move(queue), std::move(lost_sender),
                                            context.timings.producer_ping_period),
                         std::string(kLogTarget), "Orvanta tunnel: writer task failed");
    // The writer task has its own share by now. Keeping this one would hold the producer socket
    // open through the back-off even after the writer has ended.
    connection.producer.reset();
    const auto frames = FramePump::start(executor, connection.consumer, wake);
    // Dropped only after the back-off: until then the consumer stays open and unread.
    struct DropConsumer {
        // A reference suffices: this guard is declared after the pump pointer and so is destroyed
        // before it, also when an exception leaves the function.
        const std::shared_ptr<FramePump>& frames;
        ~DropConsumer() { frames->stop(); }
    } drop_consumer{frames};

    auto next_ping = Clock::now() + context.timings.consumer_ping_period;
    // Each round does at most one thing and then starts over. The ping and the lost producer are
    // checked before the next frame, so a steady run of frames cannot hold them off.
    for (;;) {
        if (Clock::now() >= next_ping) {
            // Advances from the planned time, not from now, so delays do not shift the schedule.
            // With a 30 s period and a loop held up until second 95, the pings due at 30, 60 and
            // 90 go out one after another, and the next is due at 120.
            next_ping += context.timings.consumer_ping_period;
            if (!co_await connection.consumer->ping()) {
                LOG_ERROR(kLogTarget, "Orvanta tunnel: consumer ping send failed");
                break;
            }
            continue;
        }
        if (producer_lost.changed()) {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: producer connection lost, reconnecting");
            break;
        }
        if (auto frame = frames->take()) {
            const auto step = co_await on_consumer_frame(*connection.consumer, std::move(*frame), forward, replies);
            if (step == Serving::End) break;
            continue;
        }
        // Reached only when no ping is due, the producer stands and no frame is waiting; the
        // deadline keeps pings going on a silent connection.
        co_await wake->wait_until(next_ping);
    }
    // Read before the wait below, which changes it. The cast cuts fractions off, so 1500 ms is
    // logged as 1s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff.current()).count();
    LOG_INFO(kLogTarget, "Orvanta tunnel disconnected, reconnecting in {}s...", seconds);
    co_await backoff.wait_and_grow();
}

}  // namespace

common::ws::ConnectOptions tunnel_websocket_options() {
    common::ws::ConnectOptions options;
    options.max_message_bytes = kTunnelMessageLimit;
    return options;
}

// The timings and the forward limits are not taken from the settings; they keep the values a new
// context starts with.
TunnelContext TunnelContext::from_settings(const core::Settings& settings) {
    TunnelContext context;
    context.cloud = api::CloudContext::from_settings(settings);
    context.consumer_base_url = settings.consumer_base_url;
    context.producer_base_url = settings.producer_base_url;
    context.websocket = tunnel_websocket_options();
    context.forward_client = tunnel_client_options();
    return context;
}

// Returns only when there is no agent id or the HTTP client cannot be built; otherwise it loops
// for good, unless an exception leaves it.
asio::awaitable<void> orvanta_tunnel_task(cc::SharedConnectionMode mode, std::shared_ptr<const TunnelContext> context) {
    auto executor = co_await asio::this_coro::executor;
    const std::string agent_id = config::AgentConfig(context->cloud.config_path).get_agent_id();
    if (agent_id.empty()) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: no agent_id configured, not starting");
        co_return;
    }
    LOG_INFO(kLogTarget, "Orvanta tunnel starting for agent_id={}", agent_id);
    ForwardContext forward;
    forward.limits = context->forward_limits;
    try {
        // Built once and shared by the requests of every later connection, so a reconnect does not
        // build a new client.
        forward.client = std::make_shared<common::http::Client>(executor, context->forward_client);
    } catch (const std::exception& e) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to build HTTP client: {}", e.what());
        co_return;
    }
    Backoff backoff(context->timings);

    for (;;) {
        {
            // The mode is copied and the lock given up before any pause or connect, so others can
            // change the mode meanwhile. It is looked at only between connections: a switch to
            // autonomous does not end one being served.
            auto current = co_await mode->lock();
            const bool autonomous = *current == cc::ConnectionMode::Autonomous;
            current.unlock();
            if (autonomous) {
                LOG_DEBUG(kLogTarget, "Orvanta tunnel: autonomous mode, waiting...");
                co_await common::pause(context->timings.autonomous_pause);
                continue;
            }
        }
        auto connection = co_await connect_both(*context, agent_id, backoff);
        if (!connection) continue;
        // Comes before serving, so the wait after a lost connection is the first back-off. If that
        // is 1 s and the next authorization then fails, that failure waits 2 s, unless the maximum
        // is lower.
        backoff.reset();
        LOG_INFO(kLogTarget, "Orvanta tunnel connected");
        co_await serve(*context, std::move(*connection), forward, backoff);
    }
}

void spawn_orvanta_tunnel(asio::any_io_executor executor, cc::SharedConnectionMode mode,
                          std::shared_ptr<const TunnelContext> context) {
    // Read here because the next statement moves the context into the lambda.
    const auto pause_after_failure = context->timings.autonomous_pause;
    // The lambda keeps the mode and the context and passes copies to each run, so it can be called
    // again and every run holds its own share.
    auto tunnel = [mode = std::move(mode), context = std::move(context)] { return orvanta_tunnel_task(mode, context); };
    core::spawn_loop(std::move(executor), tunnel, std::string(kLogTarget), "Orvanta tunnel failed a round",
                     pause_after_failure);
}

}  // namespace tarnoki::parts::orvanta
