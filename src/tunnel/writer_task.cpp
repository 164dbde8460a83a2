/*
 * Serves the producer websocket from one loop. Each pass does the first thing that is due, in the
 * order ping, incoming frame, queued reply, and then starts over; it sleeps on the shared signal
 * only when nothing was due. Incoming frames and writes each yield a Step, and an End, a failed
 * ping or a drained queue leads to the common shutdown, which reports the loss and closes the
 * queue.
 */
#include "tunnel/writer_task.hpp"

#include "core/logging.hpp"
#include "tunnel/frame_pump.hpp"
#include "tunnel/json_view.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace tarnoki::parts::orvanta {
namespace asio = boost::asio;
namespace ws = common::ws;

namespace {

enum class Step { Continue, End };

// The receipt is logged in part; one that reports a refused message is also logged whole enough to act on.
void log_receipt(std::string_view text) {
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: producer ack receipt: {}", utf8_prefix(text, RECEIPT_LOG_BYTES));
    const auto receipt = json_view::read(text);
    // Receipts that are not a JSON object get no more than the debug line above.
    if (!receipt || receipt->root.kind != json_view::Kind::Object) return;
    const json_view::Value* result = nullptr;
    const json_view::Value* context = nullptr;
    // There is no early exit, so if a name occurs twice its last value counts.
    for (const auto& [name, value] : receipt->members) {
        if (json_view::content_equals(name, "result")) result = &value;
        if (json_view::content_equals(name, "context")) context = &value;
    }
    if (result == nullptr) return;
    const bool is_string = result->kind == json_view::Kind::String;
    if (is_string && json_view::content_equals(*result, "ok")) return;
    const std::string context_text = context != nullptr && context->kind == json_view::Kind::String
                                         ? json_view::content(*context)
                                         : std::string("none");
    // A result that is not a string, such as a number, also counts as a refusal.
    const std::string result_text = is_string ? json_view::content(*result) : std::string(result->text);
    LOG_WARN(kLogTarget, "Orvanta tunnel: producer did not accept the response for {}: {}", context_text,
             result_text);
}

std::string close_description(const ws::Frame& frame) {
    if (frame.close_code == 0) return "no close code";
    if (frame.data.empty()) return "code " + std::to_string(frame.close_code);
    return "code " + std::to_string(frame.close_code) + ", reason " + frame.data;
}

Step on_producer_frame(const ws::Frame& frame) {
    switch (frame.kind) {
    case ws::FrameKind::End:
        if (ended_cleanly(frame)) {
            LOG_DEBUG(kLogTarget, "Orvanta tunnel: producer stream ended");
        } else {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: producer read error: {}", frame.data);
        }
        return Step::End;
    case ws::FrameKind::Text:
        log_receipt(frame.data);
        return Step::Continue;
    case ws::FrameKind::Close:
        LOG_WARN(kLogTarget, "Orvanta tunnel: producer received Close frame: {}", close_description(frame));
        return Step::End;
    case ws::FrameKind::Ping:  // answered with its payload by the connection itself
    case ws::FrameKind::Pong:
    case ws::FrameKind::Binary:
        return Step::Continue;
    }
    return Step::Continue;
}

// The frame's room in the reply budget is given back once it has been written (or has failed).
asio::awaitable<Step> write_message(ws::WebSocket& producer, OutgoingFrame frame) {
    const std::size_t size = frame.text.size();
    if (size > LARGE_MESSAGE_BYTES) {
        char megabytes[32];
        // The threshold is a decimal million, but the figure is in units of 1048576 bytes:
        // 1,500,000 bytes are logged as 1.4MB.
        std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(size) / 1048576.0);
        LOG_INFO(kLogTarget, "Orvanta tunnel: writing large message to producer sink ({} bytes, {}MB)", size,
                 std::string_view(megabytes));
    }
    auto written = co_await producer.write_text(std::move(frame.text));
    if (!written) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: producer sink write failed: {}", written.error().message);
        co_return Step::End;
    }
    co_return Step::Continue;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte left out; while it is a UTF-8 continuation byte, the cut lies
    // inside a character and moves back. With limit 120 and a three-byte character at offsets 119
    // to 121, the result is 119 bytes.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

asio::awaitable<void> tunnel_writer_task(std::shared_ptr<ws::WebSocket> producer, WriterReceiver queue,
                                         ProducerLostSender producer_lost,
                                         std::chrono::steady_clock::duration ping_period) {
    auto executor = co_await asio::this_coro::executor;
    // The pump gets the same signal that the queue notifies, so the single wait below covers both
    // incoming frames and queued replies.
    const auto wake = queue.signal();
    const auto frames = FramePump::start(executor, producer, wake);
    // The first tick passes at once, so the first ping goes out one period after the start.
    auto next_ping = std::chrono::steady_clock::now() + ping_period;
    for (;;) {
        if (std::chrono::steady_clock::now() >= next_ping) {
            // Counted from the due time, not from now, so delays do not add up and missed ticks
            // are made up in a row. With a 60-second period and a write lasting from second 50 to
            // 130, two pings follow it and the next is due at 180.
            next_ping += ping_period;
            if (!co_await producer->ping()) {
                LOG_ERROR(kLogTarget, "Orvanta tunnel: producer ping send failed");
                break;
            }
            continue;
        }
        if (auto frame = frames->take()) {
            if (on_producer_frame(*frame) == Step::End) break;
            continue;
        }
        // Comes after the incoming frames, so that a Close already received ends the loop before
        // another reply is written.
        auto taken = queue.take();
        if (taken.outcome == WriterReceiver::Outcome::Message) {
            if (co_await write_message(*producer, std::move(taken.frame)) == Step::End) break;
            continue;
        }
        // Reported only for an empty queue, so replies queued before the last sender went are
        // still written.
        if (taken.outcome == WriterReceiver::Outcome::Drained) {
            LOG_DEBUG(kLogTarget, "Orvanta tunnel: all writer senders dropped");
            break;
        }
        co_await wake->wait_until(next_ping);
    }
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: writer task exiting");
    // Every break from the loop leads here, the drained one included.
    producer_lost.set();
    // Closing here instead of leaving it to the destructor yields the count and makes senders
    // still waiting for room fail. The count leaves out their frames and the one whose write
    // failed.
    if (const std::size_t dropped = queue.close(); dropped > 0) {
        LOG_WARN(kLogTarget, "Orvanta tunnel: writer ended with {} responses still queued; they are lost", dropped);
    }
    frames->stop();
}

}  // namespace tarnoki::parts::orvanta
