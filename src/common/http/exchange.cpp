#include "common/http/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <optional>

namespace tarnoki::common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Outcome = boost::system::result<ExchangeAnswer, ExchangeFailure>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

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
    const auto fail = [&](const boost::system::error_code& ec) {
        return failure(connection.timed_out() ? "operation timed out" : describe_error(ec));
    };

    const std::array request{asio::buffer(plan.head), asio::buffer(plan.body.data(), plan.body.size())};
    auto [write_ec, written] = co_await asio::async_write(stream, request, kAwait);
    if (write_ec || connection.timed_out()) {
        auto failed = fail(write_ec);
        failed.nothing_received = !connection.timed_out();
        co_return failed;
    }

    beast::flat_buffer buffer;
    std::optional<beast::http::response_parser<beast::http::buffer_body>> parser;
    for (bool first = true;; first = false) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);  // limits are enforced below, where they are known
        if (plan.head_request) parser->skip(true);
        auto [read_ec, read] = co_await beast::http::async_read_header(stream, buffer, *parser, kAwait);
        if (read_ec || connection.timed_out()) {
            auto failed = fail(read_ec);
            failed.nothing_received = first && !connection.timed_out() && is_closed_by_peer(read_ec) &&
                                      !parser->got_some() && buffer.size() == 0;
            co_return failed;
        }
        const unsigned status = parser->get().result_int();
        if (status == 101) co_return failure("unexpected protocol switch");
        if (status >= 200) break;
    }

    ResponseHead head;
    head.status = parser->get().result_int();
    for (const auto& field : parser->get()) {
        const auto name = field.name_string();
        const auto value = field.value();
        head.headers.push_back(Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    // Whether the connection could carry another request now.
    const auto clean = [&] { return parser->is_done() && parser->keep_alive() && buffer.size() == 0; };
    if (plan.wants_body && !plan.wants_body(head)) co_return ExchangeAnswer{std::move(head), clean()};
    if (parser->is_done()) co_return ExchangeAnswer{std::move(head), clean()};
    if (plan.body_limit && parser->content_length() && *parser->content_length() > *plan.body_limit) {
        co_return failure(too_large(*plan.body_limit));
    }
    if (plan.before_body) {
        connection.pause_idle_limit();
        const bool go_on = co_await plan.before_body(head);
        connection.resume_idle_limit();
        if (!go_on || connection.timed_out()) co_return ExchangeAnswer{std::move(head), false};
    }

    std::array<char, 16 * 1024> chunk;
    std::uint64_t received = 0;
    while (!parser->is_done()) {
        parser->get().body().data = chunk.data();
        parser->get().body().size = chunk.size();
        auto [read_ec, read] = co_await beast::http::async_read(stream, buffer, *parser, kAwait);
        if (read_ec == beast::http::error::need_buffer) read_ec = {};
        // A TLS peer that ends a close-delimited body without close_notify: common, and the body has no other end.
        if (read_ec == asio::ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(read_ec);
        const std::size_t got = chunk.size() - parser->get().body().size;
        if (got > 0) {
            received += got;
            if (plan.body_limit && received > *plan.body_limit) co_return failure(too_large(*plan.body_limit));
            if (auto taken = sink(std::string_view(chunk.data(), got)); !taken) {
                co_return ExchangeFailure{std::move(taken.error().message), true};
            }
        }
        if (read_ec || connection.timed_out()) co_return fail(read_ec);
    }
    co_return ExchangeAnswer{std::move(head), clean()};
}

}  // namespace

asio::awaitable<Outcome> exchange(Connection& connection, const ExchangePlan& plan, const BodySink& sink) {
    if (connection.uses_tls()) co_return co_await run(connection, connection.tls_stream(), plan, sink);
    co_return co_await run(connection, connection.plain_stream(), plan, sink);
}

}  // namespace tarnoki::common::http
