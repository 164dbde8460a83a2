#include "common/docker/engine_exchange.hpp"

#include "common/await_on.hpp"
#include "common/watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

namespace tarnoki::common::docker {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string limit_text(EngineExchange::Clock::duration limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "no answer from the Docker Engine within " + amount;
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category();
}

}  // namespace

struct EngineExchange::Wire {
    explicit Wire(const asio::any_io_executor& executor) : socket(executor), watchdog(executor) {}

    local::socket socket;
    Watchdog watchdog;
    boost::beast::flat_buffer buffer;
    std::optional<beast_http::response_parser<beast_http::buffer_body>> parser;
    std::array<char, 16 * 1024> chunk{};
    std::string limit_text;
};

std::string request_bytes(const EngineRequest& request) {
    std::string out;
    const auto method = beast_http::to_string(request.method);
    out.append(method.data(), method.size());
    out.append(" ").append(request.target).append(" HTTP/1.1\r\n");
    out.append("Host: docker\r\nUser-Agent: velkora-agent\r\n");
    for (const auto& header : request.headers) out.append(header.name).append(": ").append(header.value).append("\r\n");
    if (request.json_body) out.append("Content-Type: application/json\r\n");
    if (request.json_body || request.method == beast_http::verb::post) {
        out.append("Content-Length: ")
            .append(std::to_string(request.json_body ? request.json_body->size() : 0))
            .append("\r\n");
    }
    out.append("\r\n");
    if (request.json_body) out.append(*request.json_body);
    return out;
}

EngineExchange::EngineExchange(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

EngineExchange::~EngineExchange() { close(); }

void EngineExchange::lift_limit() {
    asio::dispatch(wire_->socket.get_executor(), [wire = wire_] { wire->watchdog.stop(); });
}

void EngineExchange::close() {
    lift_limit();
    asio::dispatch(wire_->socket.get_executor(), [wire = wire_] {
        boost::system::error_code ignored;
        wire->socket.close(ignored);
    });
}

DockerError EngineExchange::failure(const boost::system::error_code& ec) const {
    if (wire_->watchdog.fired()) return {DockerErrorKind::Timeout, 0, wire_->limit_text};
    if (ec == asio::error::eof || ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message) {
        return {DockerErrorKind::Io, 0, "connection closed before the answer was complete"};
    }
    if (is_parse_error(ec)) return {DockerErrorKind::Protocol, 0, lower_first(ec.message())};
    return {DockerErrorKind::Io, 0, lower_first(ec.message())};
}

// The watchdog and the reads share the socket: everything that touches the wire runs on its serial executor (the
// worker itself, or a strand where several threads run the io_context).
asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> EngineExchange::start(
    asio::any_io_executor executor, const std::filesystem::path& socket, const EngineRequest& request,
    Clock::duration limit) {
    const asio::any_io_executor strand = serial_executor(executor);
    auto task = start_on_strand(strand, socket, request, limit);
    auto started = co_await await_on(strand, std::move(task));
    co_return started;
}

asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> EngineExchange::start_on_strand(
    asio::any_io_executor strand, const std::filesystem::path& socket, const EngineRequest& request,
    Clock::duration limit) {
    auto wire = std::make_shared<Wire>(strand);
    wire->limit_text = limit_text(limit);
    // The watchdog owns the wire as well, so the socket outlives every operation it may have to fail.
    Wire& watched = *wire;
    const auto close_socket = [&watched] {
        boost::system::error_code ignored;
        watched.socket.close(ignored);
    };
    wire->watchdog.start_until(deadline_after(limit), close_socket, wire);
    std::unique_ptr<EngineExchange> exchange(new EngineExchange(wire));

    local::endpoint endpoint;
    try {
        endpoint = local::endpoint(socket.string());
    } catch (const boost::system::system_error& e) {
        co_return DockerError{DockerErrorKind::Connect, 0, socket.string() + ": " + lower_first(e.code().message())};
    }
    auto [connect_ec] = co_await wire->socket.async_connect(endpoint, kAwait);
    if (wire->watchdog.fired()) co_return exchange->failure(connect_ec);
    if (connect_ec) {
        co_return DockerError{DockerErrorKind::Connect, 0, socket.string() + ": " + lower_first(connect_ec.message())};
    }

    const std::string bytes = request_bytes(request);
    auto [write_ec, written] = co_await asio::async_write(wire->socket, asio::buffer(bytes), kAwait);
    if (write_ec || wire->watchdog.fired()) co_return exchange->failure(write_ec);

    for (;;) {
        wire->parser.emplace();
        wire->parser->header_limit(kHeaderLimit);
        wire->parser->body_limit(boost::none);  // bounded by the readers, which know what they read
        auto [read_ec, read] =
            co_await beast_http::async_read_header(wire->socket, wire->buffer, *wire->parser, kAwait);
        if (read_ec || wire->watchdog.fired()) co_return exchange->failure(read_ec);
        const unsigned status = wire->parser->get().result_int();
        if (status == 101) co_return DockerError{DockerErrorKind::Protocol, 0, "unexpected protocol switch"};
        if (status >= 200) break;
    }
    exchange->status_ = wire->parser->get().result_int();
    const auto type = wire->parser->get()[beast_http::field::content_type];
    exchange->content_type_.assign(type.data(), type.size());
    co_return exchange;
}

asio::awaitable<DockerResult<std::optional<std::string>>> EngineExchange::read_some() {
    auto task = read_some_on_strand();
    auto piece = co_await await_on(wire_->socket.get_executor(), std::move(task));
    co_return piece;
}

asio::awaitable<DockerResult<std::optional<std::string>>> EngineExchange::read_some_on_strand() {
    Wire& wire = *wire_;
    auto& parser = *wire.parser;
    while (!parser.is_done()) {
        parser.get().body().data = wire.chunk.data();
        parser.get().body().size = wire.chunk.size();
        // read_some, not read: a live stream must hand over what it has, not wait for a full buffer.
        auto [ec, n] = co_await beast_http::async_read_some(wire.socket, wire.buffer, parser, kAwait);
        if (ec == beast_http::error::need_buffer) ec = {};
        if (ec || wire.watchdog.fired()) co_return failure(ec);
        const std::size_t got = wire.chunk.size() - parser.get().body().size;
        if (got > 0) co_return std::optional<std::string>(std::string(wire.chunk.data(), got));
    }
    co_return std::optional<std::string>();
}

asio::awaitable<DockerResult<std::string>> EngineExchange::read_all(std::size_t max_bytes) {
    std::string body;
    for (;;) {
        auto piece = co_await read_some();
        if (!piece) co_return piece.error();
        if (!*piece) co_return body;
        if (body.size() + (*piece)->size() > max_bytes) {
            co_return DockerError{DockerErrorKind::Protocol, 0,
                                  "answer larger than " + std::to_string(max_bytes) + " bytes"};
        }
        body.append(**piece);
    }
}

}  // namespace tarnoki::common::docker
