#include "web/http1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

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

}  // namespace

asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, RequestHandler handler,
                                  ServerLimits limits, std::chrono::steady_clock::time_point began) {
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
        parser.body_limit(boost::none);
        stream.expires_at(began + limits.request_head);
        if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec) break;

        stream.expires_at(began + limits.request);
        const auto& request = parser.get();
        if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, request.version()};
            if (auto [ec, n] = co_await http::async_write(stream, go_on, kAwait); ec) break;
        }
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec) break;

        const Response answer = co_await handler(std::string(request.target()));
        const std::string_view body = answer.body();
        http::response<http::span_body<const char>> response{static_cast<http::status>(answer.status),
                                                              request.version()};
        if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
        if (request.method() != http::verb::head) response.body() = {body.data(), body.size()};
        response.content_length(body.size());
        response.keep_alive(request.keep_alive());
        // A client that does not take its answer is as good as idle.
        stream.expires_after(limits.idle);
        if (auto [ec, n] = co_await http::async_write(stream, response, kAwait); ec) break;
        if (!response.keep_alive()) break;
        began = std::chrono::steady_clock::now();  // for a pipelined request already at hand
    }
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace tarnoki::web
