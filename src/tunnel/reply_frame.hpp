#pragma once
// The producer frame of a relayed answer, built while the answer's body arrives: the body is never held apart
// from the frame, which carries it as Base64 inside the reply's JSON, itself in Base64.

#include "common/base64.hpp"
#include "tunnel/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tarnoki::parts::orvanta {

class ReplyFrame {
public:
    // `head` is the reply without its body; `context` the request id.
    ReplyFrame(const TunnelMessage::Response& head, std::string_view context);

    // The frame's length once the body has come to `body_bytes` bytes in all.
    std::uint64_t size_with(std::uint64_t body_bytes) const;
    // The frame will come to `frame_size` (the body's length is known): its buffer grows to that and no further,
    // never ahead of what has arrived by more than it already holds.
    void expect(std::size_t frame_size) { expected_ = frame_size; }

    void append(std::string_view body_piece);
    std::uint64_t body_bytes() const { return body_bytes_; }
    // What the frame's buffer takes now.
    std::size_t capacity() const { return frame_.capacity(); }
    // The finished frame; the builder is spent.
    std::string finish();

private:
    void add(std::string_view inner_text);

    std::string frame_;
    std::string close_;
    std::size_t prefix_size_ = 0;  // the reply's JSON up to and including "body":
    common::Base64Stream inner_;
    common::Base64Stream outer_;
    std::string piece_;  // one body piece in Base64, on its way into the frame
    std::uint64_t body_bytes_ = 0;
    std::size_t expected_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace tarnoki::parts::orvanta
