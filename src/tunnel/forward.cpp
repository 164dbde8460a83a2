#include "tunnel/forward.hpp"

#include "common/base64.hpp"
#include "core/logging.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/log_target.hpp"
#include "tunnel/reply_frame.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <optional>

namespace tarnoki::parts::orvanta {

namespace asio = boost::asio;
namespace http = common::http;
using Clock = std::chrono::steady_clock;
using Response = TunnelMessage::Response;

namespace {

Response bare_reply(const std::string& request_id, std::uint16_t status) {
    return Response{.request_id = request_id, .status = status, .headers = {}, .header_pairs = {}, .body = {}};
}

Response reply_with_headers(const std::string& request_id, const http::ResponseHead& head) {
    auto relayed = relayed_headers(head.headers);
    return Response{.request_id = request_id,
                    .status = static_cast<std::uint16_t>(head.status),
                    .headers = std::move(relayed.last_values),
                    .header_pairs = std::move(relayed.pairs),
                    .body = {}};
}

void log_too_large(std::uint64_t frame_size, const std::string& request_id) {
    LOG_ERROR(kLogTarget, "Orvanta tunnel: response too large ({} bytes, limit {}) for {}, sending 502", frame_size,
              kFrameLimit, request_id);
}

std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
    const auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

// The outcome of one forward: the producer frame of a relayed answer, or the agent's own reply.
struct Forwarded {
    Response own_reply;
    std::optional<std::string> frame;
    common::AsyncSemaphore::Hold room;  // the frame's, until it is written
    std::optional<std::uint64_t> oversized_frame;  // the frame's size, or what it comes to at least
    bool no_room = false;                          // the wait for the frame's room ran out
};

Forwarded own(const std::string& request_id, std::uint16_t status) {
    return Forwarded{bare_reply(request_id, status), {}, {}, {}};
}

// Refuses what cannot be sent as asked; the request's body is moved into the outgoing request, never copied.
std::optional<std::uint16_t> prepare(TunnelMessage::Request& request, http::Request& outgoing) {
    const std::string& id = request.request_id;
    outgoing.url = target_url(request.forward_url, request.path);
    // The URL without its query: a query may carry a token.
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: forwarding {} {} (request_id={})", request.method,
              http::redact_url(outgoing.url), id);

    const auto method = method_token(request.method);
    if (!method) return 400;
    set_method(outgoing, *method);

    outgoing.headers.reserve(request.headers.size());
    for (auto& [name, value] : request.headers) {
        if (is_dropped_request_header(name)) continue;
        if (has_control_character(value)) {
            // The value itself may be a secret: only the name is told.
            LOG_WARN(kLogTarget, "Orvanta tunnel: bad header value for {}: control character in {}", id, name);
            return 400;
        }
        outgoing.headers.push_back(http::Header{name, std::move(value)});
    }
    if (request.body_error) {
        LOG_WARN(kLogTarget, "Orvanta tunnel: bad body encoding for {}: {}", id, *request.body_error);
        return 400;
    }
    if (request.body) outgoing.body = std::move(*request.body);
    return std::nullopt;
}

asio::awaitable<Forwarded> forward(http::Client& client, const std::shared_ptr<common::AsyncSemaphore>& replies,
                                   const ForwardLimits& limits, TunnelMessage::Request& request) {
    const std::string& id = request.request_id;
    http::Request outgoing;
    if (const auto refused = prepare(request, outgoing)) co_return own(id, *refused);
    outgoing.idle_timeout = limits.service_silence;

    std::optional<ReplyFrame> frame;
    Forwarded forwarded;
    // Before any of the body is read: a frame that cannot fit is not read at all, one that can waits for its room.
    http::BodyGate make_room = [&](const http::ResponseHead& head) -> asio::awaitable<bool> {
        frame.emplace(reply_with_headers(id, head), id);
        std::size_t room = kFrameLimit;  // a body of unknown length may fill a frame
        if (const auto length = content_length(head)) {
            // A body above the readable size is sized for its first byte too many: no size from a peer is
            // trusted with arithmetic beyond what a frame can hold.
            const auto size = frame->size_with(*length > kResponseBodyLimit ? kResponseBodyLimit + 1 : *length);
            if (size > kFrameLimit) {
                forwarded.oversized_frame = size;
                co_return false;
            }
            room = static_cast<std::size_t>(size);
            frame->expect(room);
        }
        // Room is given back only as other frames are written or their services end: a wait for it is bounded
        // like the wait for a slot.
        auto held = co_await common::AsyncSemaphore::hold(replies, room, Clock::now() + limits.slot_wait);
        if (!held) {
            forwarded.no_room = true;
            co_return false;
        }
        forwarded.room = std::move(*held);
        co_return true;
    };
    http::BodySink sink = [&](std::string_view piece) -> Result<void> {
        frame->append(piece);
        // Stops as soon as what has come already makes a frame above the limit.
        if (const auto size = frame->size_with(frame->body_bytes()); size > kFrameLimit) {
            forwarded.oversized_frame = size;
            return common::make_error("response body too large");
        }
        return {};
    };
    auto head = co_await client.send_streaming(std::move(outgoing), {}, std::move(sink), std::move(make_room));
    if (forwarded.oversized_frame) {
        forwarded.room.reset();
        forwarded.own_reply = bare_reply(id, 502);
        co_return forwarded;
    }
    if (forwarded.no_room) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: forward failed for {}: no room for its reply came free within {} s", id,
                  std::chrono::duration_cast<std::chrono::seconds>(limits.slot_wait).count());
        co_return own(id, 502);
    }
    if (!head) {
        if (frame) {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to read response body for {}: {}", id, head.error().message);
        } else {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: forward failed for {}: {}", id, head.error().message);
        }
        co_return own(id, 502);
    }
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: response {} for request_id={}", head->status, id);
    if (frame) {
        forwarded.frame = frame->finish();
        // Room for what the frame really takes.
        forwarded.room.shrink_to(forwarded.frame->capacity());
    } else {
        // No body at all (HEAD, 204, 304, an empty one): a small frame of its own.
        forwarded.frame = wrap_for_pulsar(TunnelMessage{reply_with_headers(id, *head)}, id);
    }
    co_return forwarded;
}

// The reply a producer frame carries.
Response reply_in(const std::string& frame) {
    const std::string_view text(frame);
    const auto end = text.find('"', kFrameOpen.size());
    const auto payload = common::base64_decode(text.substr(kFrameOpen.size(), end - kFrameOpen.size()));
    return std::get<Response>(read_tunnel_message(payload.value()).value().value);
}

}  // namespace

http::ClientOptions tunnel_client_options() {
    http::ClientOptions options;
    options.follow_redirects = false;
    options.max_redirects = 0;
    return options;
}

asio::awaitable<Response> handle_forwarded_request(http::Client& client, TunnelMessage::Request request,
                                                   ForwardLimits limits) {
    const auto replies = std::make_shared<common::AsyncSemaphore>(kReplyBudgetBytes);
    auto forwarded = co_await forward(client, replies, limits, request);
    if (forwarded.oversized_frame) log_too_large(*forwarded.oversized_frame, request.request_id);
    if (!forwarded.frame) co_return std::move(forwarded.own_reply);
    co_return reply_in(*forwarded.frame);
}

asio::awaitable<void> tunnel_request_task(ForwardContext context, ReplySink reply, TunnelMessage::Request request) {
    const std::string id = request.request_id;
    std::optional<Forwarded> forwarded;
    {
        auto slot = co_await common::AsyncSemaphore::hold(context.slots, 1, Clock::now() + context.limits.slot_wait);
        if (!slot) {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: forward failed for {}: no forward slot came free within {} s", id,
                      std::chrono::duration_cast<std::chrono::seconds>(context.limits.slot_wait).count());
            forwarded = own(id, 502);
        } else {
            // Whatever goes wrong, an acknowledged request gets its reply.
            std::string failure;
            try {
                forwarded = co_await forward(*context.client, context.replies, context.limits, request);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!forwarded) {
                LOG_ERROR(kLogTarget, "Orvanta tunnel: forward failed for {}: {}", id, failure);
                forwarded = own(id, 502);
            }
        }
    }
    // Frames that would not fit are replaced by the 502; its refusal by the writer is not logged.
    if (forwarded->oversized_frame) {
        log_too_large(*forwarded->oversized_frame, id);
        OutgoingFrame replacement{wrap_for_pulsar(TunnelMessage{bare_reply(id, 502)}, id), {}};
        (void)co_await reply(std::move(replacement));
        co_return;
    }
    OutgoingFrame outgoing{forwarded->frame ? std::move(*forwarded->frame)
                                            : wrap_for_pulsar(TunnelMessage{std::move(forwarded->own_reply)}, id),
                           std::move(forwarded->room)};
    forwarded.reset();
    const std::size_t size = outgoing.text.size();
    LOG_INFO(kLogTarget, "Orvanta tunnel: sending response for {} ({} bytes)", id, size);
    if (const auto sent = co_await reply(std::move(outgoing)); !sent) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to send response for {}: {}", id, sent.error().message);
    } else {
        LOG_INFO(kLogTarget, "Orvanta tunnel: response sent for {} ({} bytes)", id, size);
    }
}

}  // namespace tarnoki::parts::orvanta
