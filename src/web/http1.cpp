#include "web/http1.hpp"

#include "web/http_date.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 4096;

// A request body read only to be thrown away.
struct DiscardBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};

// Once an answer has said the connection ends, what the client still sends is read and dropped for this long:
// closing with unread bytes would reset the connection, and the client could lose the answer with it.
constexpr auto kLinger = std::chrono::seconds(2);

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const Response& answer, unsigned version,
                                   bool with_body, bool keep_alive) {
    const std::string_view body = answer.body();
    http::response<http::span_body<const char>> response{static_cast<http::status>(answer.status), version};
    response.set(http::field::date, http_date(std::chrono::system_clock::now()));
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (with_body) response.body() = {body.data(), body.size()};
    response.content_length(body.size());
    response.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, response, kAwait);
    co_return !ec;
}

asio::awaitable<void> drain(beast::tcp_stream& stream) {
    std::array<char, 4096> sink;
    stream.expires_after(kLinger);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
        if (ec) break;
    }
}

}  // namespace

asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, RequestHandler handler,
                                  ServerLimits limits, std::chrono::steady_clock::time_point began) {
    bool linger = false;
    for (;;) {
        if (buffer.size() == 0) {
            stream.expires_after(limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kAwait);
            if (ec) break;
            buffer.commit(n);
            began = std::chrono::steady_clock::now();
        }
        // Both limits count from the request's first byte: a head or body that trickles in cannot hold the
        // connection for longer.
        http::request_parser<DiscardBody> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(boost::none);
        stream.expires_at(began + limits.request_head);
        if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec) {
            // The rest of the request cannot be found, so the connection ends after this answer.
            if (ec == http::error::header_limit) {
                linger = co_await write_answer(stream, header_block_too_large(), 11, true, false);
            }
            break;
        }

        stream.expires_at(began + limits.request);
        const auto& request = parser.get();
        if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, request.version()};
            if (auto [ec, n] = co_await http::async_write(stream, go_on, kAwait); ec) break;
        }
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec) break;

        const Response answer = co_await handler(std::string(request.target()));
        // A client that does not take its answer is as good as idle.
        stream.expires_after(limits.idle);
        const bool keep_alive = request.keep_alive();
        if (!co_await write_answer(stream, answer, request.version(), request.method() != http::verb::head,
                                   keep_alive)) {
            break;
        }
        if (!keep_alive) break;
        began = std::chrono::steady_clock::now();  // for a pipelined request already at hand
    }
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (linger) co_await drain(stream);
    stream.close();
}

}  // namespace tarnoki::web
