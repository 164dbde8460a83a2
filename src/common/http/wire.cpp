/*
 * Does the work around each asynchronous read of an answer: sets up the parser before it and turns
 * error code and parser state into a result after it. The byte buffer and the interim flag outlive
 * the parser, which is replaced for each head.
 */
#include "common/http/wire.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnoki::common::http {

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

}  // namespace

WireFault classify(const boost::system::error_code& ec) {
    namespace beast_http = boost::beast::http;
    // Tested before the category, since Beast's end_of_stream and partial_message belong to it too
    // and would count as invalid.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
        ec == beast_http::error::end_of_stream ||
        ec == beast_http::error::partial_message) {
        return WireFault::closed_early;
    }
    if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category()) {
        return WireFault::invalid;
    }
    return WireFault::other;
}

std::string lower_first_message(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void ResponseWire::start_answer(bool head_request) {
    // A parser takes one message only, so each head needs a new one.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // bounded by the callers, which know what they read
    if (head_request) parser_->skip(true);
}

HeadRead ResponseWire::head_read(boost::system::error_code ec) {
    // Saved before the update, so the first interim answer does not count itself.
    const bool after_interim = interim_seen_;
    if (ec) return HeadRead{ec, false, false, after_interim};
    const unsigned status = parser_->get().result_int();
    // Checked before the interim test, which 101 would also pass.
    if (status == 101) return HeadRead{{}, false, true, after_interim};
    const bool interim = status < 200;
    interim_seen_ = interim_seen_ || interim;
    return HeadRead{{}, interim, false, after_interim};
}

void ResponseWire::give_room(std::span<char> room) {
    parser_->get().body().data = room.data();
    parser_->get().body().size = room.size();
    room_ = room.size();
}

BodyPiece ResponseWire::body_read(boost::system::error_code ec) {
    // A full room is no failure.
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    // A TLS peer that ends a close-delimited body without close_notify: common, and the body has no other end.
    if (ec == boost::asio::ssl::error::stream_truncated && parser_->need_eof()) parser_->put_eof(ec);
    // The parser leaves the unused size: 4096 given and 1000 left means 3096 bytes.
    return BodyPiece{ec, room_ - parser_->get().body().size};
}

}  // namespace tarnoki::common::http
