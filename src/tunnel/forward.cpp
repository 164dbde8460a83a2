#include "tunnel/forward.hpp"

#include "common/base64.hpp"
#include "common/text_format.hpp"
#include "core/logging.hpp"
#include "tunnel/forward_rules.hpp"
#include "tunnel/log_target.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace tarnoki::parts::orvanta {

namespace asio = boost::asio;
namespace http = common::http;
using Response = TunnelMessage::Response;

namespace {

// A reply, or the size of the frame that reply would have come to at least, when it cannot fit one.
struct Forwarded {
    Response response;
    std::optional<std::size_t> oversized_frame;
};

Response bare_reply(const std::string& request_id, std::uint16_t status) {
    return Response{.request_id = request_id, .status = status, .headers = {}, .header_pairs = {}, .body = {}};
}

// The frame of `reply` had it carried a body of `body_bytes` bytes: the frame without a body, with the body's
// Base64 put in the place of null.
std::size_t frame_size_with_body(Response reply, std::size_t body_bytes) {
    const TunnelMessage message{std::move(reply)};
    const std::size_t text = write_tunnel_message(message).size();
    const std::size_t frame = wrap_for_pulsar(message, std::get<Response>(message.value).request_id).size();
    const std::size_t text_with_body = text - 4 + 2 + common::base64_encoded_size(body_bytes);
    return frame - common::base64_encoded_size(text) + common::base64_encoded_size(text_with_body);
}

Response reply_with_headers(const std::string& request_id, const http::ResponseHead& head) {
    auto relayed = relayed_headers(head.headers);
    return Response{.request_id = request_id,
                    .status = static_cast<std::uint16_t>(head.status),
                    .headers = std::move(relayed.last_values),
                    .header_pairs = std::move(relayed.pairs),
                    .body = {}};
}

void log_too_large(std::size_t frame_size, const std::string& request_id) {
    LOG_ERROR(kLogTarget, "Orvanta tunnel: response too large ({} bytes, limit {}) for {}, sending 502", frame_size,
              kFrameLimit, request_id);
}

asio::awaitable<Forwarded> forward(http::Client& client, const TunnelMessage::Request& request) {
    const std::string& id = request.request_id;
    http::Request outgoing;
    outgoing.url = target_url(request.forward_url, request.path);
    // The URL without its query: a query may carry a token.
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: forwarding {} {} (request_id={})", request.method,
              http::redact_url(outgoing.url), id);

    const auto method = method_token(request.method);
    if (!method) co_return Forwarded{bare_reply(id, 400), {}};
    set_method(outgoing, *method);

    for (const auto& [name, value] : request.headers) {
        if (!is_dropped_request_header(name)) outgoing.headers.push_back(http::Header{name, value});
    }
    if (request.body) {
        auto decoded = common::base64_decode(*request.body);
        if (!decoded) {
            LOG_WARN(kLogTarget, "Orvanta tunnel: bad body encoding for {}: {}", id, decoded.error().message);
            co_return Forwarded{bare_reply(id, 400), {}};
        }
        outgoing.body = std::move(*decoded);
    }

    const bool head_request = outgoing.method == boost::beast::http::verb::head;
    std::string body;
    std::optional<http::ResponseHead> head_seen;
    bool over_limit = false;
    http::HeadFilter wants_body = [&](const http::ResponseHead& head) {
        head_seen = head;
        if (const auto length = head.header("Content-Length")) {
            std::size_t expected = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
            if (ec == std::errc() && end == length->data() + length->size()) {
                // A body announced too large is not read at all (HEAD, 204 and 304 answers announce one they
                // do not carry).
                if (expected > kResponseBodyLimit && !head_request && head.status != 204 && head.status != 304) {
                    over_limit = true;
                    return false;
                }
                body.reserve(expected);
            }
        }
        return true;
    };
    http::BodySink sink = [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > kResponseBodyLimit - body.size()) {
            over_limit = true;
            return common::make_error("response body too large");
        }
        body.append(chunk);
        return {};
    };
    auto head = co_await client.send_streaming(std::move(outgoing), std::move(wants_body), std::move(sink));
    if (over_limit && head_seen) {
        // The bytes up to the one that went over already make a frame above the limit.
        const std::size_t at_least = frame_size_with_body(reply_with_headers(id, *head_seen), kResponseBodyLimit + 1);
        co_return Forwarded{bare_reply(id, 502), at_least};
    }
    if (!head) {
        if (head_seen) {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to read response body for {}: {}", id, head.error().message);
        } else {
            LOG_ERROR(kLogTarget, "Orvanta tunnel: forward failed for {}: {}", id, head.error().message);
        }
        co_return Forwarded{bare_reply(id, 502), {}};
    }

    Response reply = reply_with_headers(id, *head);
    if (!body.empty()) {
        std::string encoded = common::base64_encode(body);
        std::string().swap(body);
        reply.body = std::move(encoded);
    }
    LOG_DEBUG(kLogTarget, "Orvanta tunnel: response {} for request_id={}", unsigned{reply.status}, id);
    co_return Forwarded{std::move(reply), {}};
}

}  // namespace

asio::awaitable<ForwardSlots::Slot> ForwardSlots::acquire() {
    co_await units_.acquire();
    co_return Slot{*this};
}

http::ClientOptions tunnel_client_options() {
    http::ClientOptions options;
    options.follow_redirects = false;
    options.max_redirects = 0;
    return options;
}

asio::awaitable<Response> handle_forwarded_request(http::Client& client, const TunnelMessage::Request& request) {
    auto forwarded = co_await forward(client, request);
    if (forwarded.oversized_frame) log_too_large(*forwarded.oversized_frame, request.request_id);
    co_return std::move(forwarded.response);
}

asio::awaitable<void> tunnel_request_task(ForwardContext context, ReplySink reply, TunnelMessage::Request request) {
    const auto slot = co_await context.slots->acquire();
    const std::string& id = request.request_id;
    auto forwarded = co_await forward(*context.client, request);
    std::optional<std::size_t> oversized = forwarded.oversized_frame;
    std::string frame;
    if (!oversized) {
        frame = wrap_for_pulsar(TunnelMessage{std::move(forwarded.response)}, id);
        if (frame.size() > kFrameLimit) oversized = frame.size();
    }
    if (oversized) {
        std::string().swap(frame);
        log_too_large(*oversized, id);
        // Built apart from the co_await: g++ 12 mishandles temporaries inside one.
        std::string replacement = wrap_for_pulsar(TunnelMessage{bare_reply(id, 502)}, id);
        // The writer's refusal is not logged on this path.
        (void)co_await reply(std::move(replacement));
        co_return;
    }

    const std::size_t size = frame.size();
    LOG_INFO(kLogTarget, "Orvanta tunnel: sending response for {} ({} bytes)", id, size);
    if (const auto sent = co_await reply(std::move(frame)); !sent) {
        LOG_ERROR(kLogTarget, "Orvanta tunnel: failed to send response for {}: {}", id, sent.error().message);
    } else {
        LOG_INFO(kLogTarget, "Orvanta tunnel: response sent for {} ({} bytes)", id, size);
    }
}

}  // namespace tarnoki::parts::orvanta
