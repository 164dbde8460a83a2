#pragma once
// The moves of one HTTP/1.1 exchange on any byte stream (TCP, TLS, a Unix socket): the request written whole,
// interim (1xx) answers passed over, the final answer's head, then its body piece by piece. Failures come back as
// error codes; each client words them for its own readers.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace tarnoki::common::http {

// How a failed read or write ended, for the wording.
enum class WireFault {
    closed_early,  // the peer closed before the message was complete
    invalid,       // the bytes are no HTTP/1.1 answer
    other,
};
WireFault classify(const boost::system::error_code& ec);

// The error's message with its first letter in lower case.
std::string lower_first_message(const boost::system::error_code& ec);

// The request's head and body, whole.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_request(Stream& stream, std::string_view head,
                                                                std::string_view body = {}) {
    namespace asio = boost::asio;
    const std::array request{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
    auto [ec, written] = co_await asio::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

struct HeadRead {
    boost::system::error_code ec;
    bool protocol_switch = false;  // a 101 came, which no caller asked for
    bool after_interim = false;    // an interim answer came before the failure
};

struct BodyPiece {
    boost::system::error_code ec;
    std::size_t size = 0;  // bytes of the body now at the start of the room
};

class ResponseWire {
public:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    // The final answer's head; `head_request`: its body is not read, whatever its headers say.
    template <class Stream>
    boost::asio::awaitable<HeadRead> read_head(Stream& stream, bool head_request = false) {
        for (bool first = true;; first = false) {
            start_answer(head_request);
            auto [ec, read] = co_await boost::beast::http::async_read_header(stream, buffer_, *parser_, kAwait);
            if (ec) co_return HeadRead{ec, false, !first};
            const unsigned status = parser_->get().result_int();
            if (status == 101) co_return HeadRead{{}, true, !first};
            if (status >= 200) co_return HeadRead{};
        }
    }

    // Fills `room` as far as the body goes, or (`Some`) with what has arrived.
    template <bool Some, class Stream>
    boost::asio::awaitable<BodyPiece> read_body(Stream& stream, std::span<char> room) {
        parser_->get().body().data = room.data();
        parser_->get().body().size = room.size();
        boost::system::error_code ec;
        if constexpr (Some) {
            std::tie(ec, std::ignore) = co_await boost::beast::http::async_read_some(stream, buffer_, *parser_, kAwait);
        } else {
            std::tie(ec, std::ignore) = co_await boost::beast::http::async_read(stream, buffer_, *parser_, kAwait);
        }
        co_return body_taken(room.size(), ec);
    }

    Parser& parser() { return *parser_; }
    const Parser& parser() const { return *parser_; }
    // Bytes read past what the parser has taken.
    std::size_t buffered() const { return buffer_.size(); }

private:
    static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

    void start_answer(bool head_request);
    BodyPiece body_taken(std::size_t room, boost::system::error_code ec);

    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
};

}  // namespace tarnoki::common::http
