/*
 * Sends one request and turns what comes back into an answer or a failure. exchange() chooses the
 * stream, and run() then works in a fixed order: write, read heads until a final one, let the
 * plan's callbacks and limit decide about the body, and feed the body to the sink. The result also
 * tells the caller what may follow: an answer says whether the connection can be used again, a
 * failure whether the connection gave out before an answer began.
 */
#include "common/http/exchange.hpp"

#include "common/http/wire.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <array>

namespace tarnoki::common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Outcome = boost::system::result<ExchangeAnswer, ExchangeFailure>;

namespace {

ExchangeFailure failure(std::string reason) { return ExchangeFailure{std::move(reason), false, false}; }

bool is_closed_by_peer(const boost::system::error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

std::string too_large(std::size_t limit) {
    return "response body larger than " + std::to_string(limit) + " bytes";
}

template <class Stream>
asio::awaitable<Outcome> run(Connection& connection, Stream& stream, const ExchangePlan& plan, const BodySink& sink) {
    // A timeout wins over the error code, which would only describe the socket the watchdog
    // closed.
    const auto fail = [&](const boost::system::error_code& ec) {
        return failure(connection.timed_out() ? "operation timed out" : describe_error(ec));
    };

    auto [write_ec, written] = co_await write_request(stream, plan.head, plan.body);
    if (write_ec || connection.timed_out()) {
        auto failed = fail(write_ec);
        failed.nothing_received = !connection.timed_out();
        co_return failed;
    }

    ResponseWire wire;
    HeadRead read;
    do {
        auto [read_ec, got] = co_await wire.read_head(stream, plan.head_request);
        read = wire.head_read(read_ec);
    } while (read.interim && !connection.timed_out());
    if (read.ec || connection.timed_out()) {
        auto failed = fail(read.ec);
        // A close with no bytes qualifies, but "HTTP/1.1 2" followed by a close does not, since
        // part of an answer had arrived; nor does a close after an interim answer.
        failed.nothing_received = !read.after_interim && !connection.timed_out() && is_closed_by_peer(read.ec) &&
                                  !wire.parser().got_some() && wire.buffered() == 0;
        co_return failed;
    }
    if (read.protocol_switch) co_return failure("unexpected protocol switch");

    auto& parser = wire.parser();
    ResponseHead head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        const auto name = field.name_string();
        const auto value = field.value();
        head.headers.push_back(Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    // Whether the connection could carry another request now.
    const auto clean = [&] { return parser.is_done() && parser.keep_alive() && wire.buffered() == 0; };
    // An unread body leaves the parser unfinished, so clean() is false unless there was no body to
    // read.
    if (plan.wants_body && !plan.wants_body(head)) co_return ExchangeAnswer{std::move(head), clean()};
    if (parser.is_done()) co_return ExchangeAnswer{std::move(head), clean()};
    // Refuses early when the length is declared; a chunked body has none and is caught by the
    // count in the loop below.
    if (plan.body_limit && parser.content_length() && *parser.content_length() > *plan.body_limit) {
        co_return failure(too_large(*plan.body_limit));
    }
    if (plan.before_body) {
        // The total deadline still runs while the gate waits.
        connection.pause_idle_limit();
        const bool go_on = co_await plan.before_body(head);
        connection.resume_idle_limit();
        if (!go_on || connection.timed_out()) co_return ExchangeAnswer{std::move(head), false};
    }

    std::array<char, 16 * 1024> chunk;
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        auto [read_ec, got] = co_await wire.read_body<false>(stream, chunk);
        const auto piece = wire.body_read(read_ec);
        if (piece.size > 0) {
            received += piece.size;
            // Checked before the sink sees the piece: with a limit of 100, pieces of 96 and 8
            // bytes make 104, and only the first is delivered.
            if (plan.body_limit && received > *plan.body_limit) co_return failure(too_large(*plan.body_limit));
            if (auto taken = sink(std::string_view(chunk.data(), piece.size)); !taken) {
                co_return ExchangeFailure{std::move(taken.error().message), true};
            }
        }
        // Looked at last, so bytes that arrive together with an error still reach the sink.
        if (piece.ec || connection.timed_out()) co_return fail(piece.ec);
    }
    co_return ExchangeAnswer{std::move(head), clean()};
}

}  // namespace

asio::awaitable<Outcome> exchange(Connection& connection, const ExchangePlan& plan, const BodySink& sink) {
    if (connection.uses_tls()) co_return co_await run(connection, connection.tls_stream(), plan, sink);
    co_return co_await run(connection, connection.plain_stream(), plan, sink);
}

}  // namespace tarnoki::common::http
