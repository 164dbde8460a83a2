#pragma once
// The tunnel's messages and the publish/subscribe frames that carry them: a request arrives as the Base64 of its
// JSON inside a consumer frame, a reply leaves as the Base64 of its JSON inside a producer frame.

#include "common/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnoki::parts::orvanta {

using common::Result;

struct TunnelMessage {
    // One HTTP request to perform on the device's network.
    struct Request {
        std::string request_id;
        std::string guid;
        std::string forward_url;
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        // The body's bytes, decoded from the message's Base64 as it is read, so that a request waiting for its
        // turn holds them once; an empty text is a present, empty body.
        std::optional<std::string> body;
        // Why the message's Base64 body did not decode (the body is then absent): the request is refused when
        // its turn comes, after the acknowledgement.
        std::optional<std::string> body_error;
        friend bool operator==(const Request&, const Request&) = default;
    };
    // The answer to one request.
    struct Response {
        std::string request_id;
        std::uint16_t status = 0;
        std::map<std::string, std::string> headers;  // one value per name
        // Every header, repeated names kept, in order; none for the agent's own error replies.
        std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;
        std::optional<std::string> body;  // Base64 of the body
        friend bool operator==(const Response&, const Response&) = default;
    };
    std::variant<Request, Response> value;
    friend bool operator==(const TunnelMessage&, const TunnelMessage&) = default;
};

// Sets the request's body, or its body error, from the Base64 the message carries.
void set_body_from_base64(TunnelMessage::Request& request, std::string_view base64);

// The message's compact JSON text: "type" first, then the variant's members in their fixed order (a request's body
// as its Base64; one that did not decode as null).
std::string write_tunnel_message(const TunnelMessage& message);

// Reads the JSON text of a message of either variant; members it does not define are ignored.
Result<TunnelMessage> read_tunnel_message(std::string_view text);

// The producer frame carrying `message`, with `context` (the request id) beside it.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);

// A producer frame is kFrameOpen, the payload (Base64, never escaped), then frame_close(context).
inline constexpr std::string_view kFrameOpen = R"({"payload":")";
std::string frame_close(std::string_view context);

// The message in a consumer frame, and the frame's messageId. The frame's text is let go as soon as its payload is
// decoded, before the message is read.
Result<std::pair<TunnelMessage, std::string>> unwrap_from_pulsar(std::string text);

// The answer on the consumer connection that a frame was received.
std::string acknowledgement_frame(std::string_view message_id);

}  // namespace tarnoki::parts::orvanta
