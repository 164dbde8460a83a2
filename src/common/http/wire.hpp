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

// Completes as `as_tuple(use_awaitable)` does; the helpers below hand back the stream's own operations, not
// coroutines of their own, so that each client's one coroutine drives them.
inline constexpr auto kWireAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// The request's head and body, whole.
template <class Stream>
auto write_request(Stream& stream, std::string_view head, std::string_view body = {}) {
    namespace asio = boost::asio;
    const std::array request{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
    return asio::async_write(stream, request, kWireAwait);
}

struct HeadRead {
    boost::system::error_code ec;
    bool interim = false;          // an interim answer: read the next head
    bool protocol_switch = false;  // a 101 came, which no caller asked for
    bool after_interim = false;    // an interim answer came before this one
};

struct BodyPiece {
    boost::system::error_code ec;
    std::size_t size = 0;  // bytes of the body now at the start of the room
};

// Reads an answer: the next head again while `head_read` finds it interim, then its body piece by piece.
//     HeadRead read;
//     do {
//         auto [ec, n] = co_await wire.read_head(stream);
//         read = wire.head_read(ec);
//     } while (read.interim);
class ResponseWire {
public:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    // `head_request`: the answer's body is not read, whatever its headers say.
    template <class Stream>
    auto read_head(Stream& stream, bool head_request = false) {
        start_answer(head_request);
        return boost::beast::http::async_read_header(stream, buffer_, *parser_, kWireAwait);
    }
    HeadRead head_read(boost::system::error_code ec);

    // Fills `room` as far as the body goes, or (`Some`) with what has arrived; `body_read` then tells how much.
    template <bool Some, class Stream>
    auto read_body(Stream& stream, std::span<char> room) {
        give_room(room);
        if constexpr (Some) {
            return boost::beast::http::async_read_some(stream, buffer_, *parser_, kWireAwait);
        } else {
            return boost::beast::http::async_read(stream, buffer_, *parser_, kWireAwait);
        }
    }
    BodyPiece body_read(boost::system::error_code ec);

    Parser& parser() { return *parser_; }
    const Parser& parser() const { return *parser_; }
    // Bytes read past what the parser has taken.
    std::size_t buffered() const { return buffer_.size(); }

private:
    void start_answer(bool head_request);
    void give_room(std::span<char> room);

    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::size_t room_ = 0;
    bool interim_seen_ = false;
};

}  // namespace tarnoki::common::http
