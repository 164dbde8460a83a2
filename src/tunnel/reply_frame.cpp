#include "tunnel/reply_frame.hpp"

#include <algorithm>

namespace tarnoki::parts::orvanta {

namespace {

constexpr std::string_view kNoBody = "null}";

// In 64 bits, so that sizes from a peer cannot wrap on a 32-bit device.
constexpr std::uint64_t encoded_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace

ReplyFrame::ReplyFrame(const TunnelMessage::Response& head, std::string_view context) : close_(frame_close(context)) {
    TunnelMessage::Response without_body = head;
    without_body.body.reset();
    std::string text = write_tunnel_message(TunnelMessage{std::move(without_body)});
    text.resize(text.size() - kNoBody.size());
    prefix_size_ = text.size();
    frame_.append(kFrameOpen);
    add(text);
}

std::uint64_t ReplyFrame::size_with(std::uint64_t body_bytes) const {
    const std::uint64_t inner = prefix_size_ + (body_bytes > 0 ? encoded_size(body_bytes) + 2 : 4) + 1;
    return kFrameOpen.size() + encoded_size(inner) + close_.size();
}

// Grows the buffer by doubling, but not past the expected size, so a frame of known length ends in a buffer of
// about its size. Room for the last group and the frame's close is always left, so the end needs no growth.
void ReplyFrame::add(std::string_view inner_text) {
    const std::size_t needed =
        frame_.size() + static_cast<std::size_t>(encoded_size(inner_text.size())) + 4 + close_.size();
    if (needed > frame_.capacity()) frame_.reserve(std::max(needed, std::min(frame_.capacity() * 2, expected_)));
    outer_.append(frame_, inner_text);
}

void ReplyFrame::append(std::string_view body_piece) {
    if (body_piece.empty()) return;
    piece_.clear();
    if (body_bytes_ == 0) piece_.push_back('"');
    inner_.append(piece_, body_piece);
    body_bytes_ += body_piece.size();
    add(piece_);
}

std::string ReplyFrame::finish() {
    piece_.clear();
    if (body_bytes_ > 0) {
        inner_.finish(piece_);
        piece_.append("\"}");
    } else {
        piece_.append(kNoBody);
    }
    add(piece_);
    outer_.finish(frame_);
    frame_.append(close_);
    return std::move(frame_);
}

}  // namespace tarnoki::parts::orvanta
