/*
 * Carries one HTTP/1.1 request over a Unix socket and hands the answer back piece by piece.
 * `start` connects, writes and reads the head, and returns an exchange with status and content
 * type filled in; the body is then read with `read_some` or `read_all`. Socket, parser, watchdog
 * and deadline live in one shared `Wire`, which dispatched handlers also hold, so it can outlive
 * the exchange. The watchdog stops a late operation by closing the socket, which is why the code
 * checks whether it fired before interpreting an error code.
 */
#include "common/docker/engine_exchange.hpp"

#include "common/await_on.hpp"
#include "common/http/wire.hpp"
#include "common/saturating_add.hpp"
#include "common/watchdog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tarnoki::common::docker {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using local = asio::local::stream_protocol;

namespace {

// Operations return their error code in a tuple instead of throwing, so it can be weighed against
// the watchdog's state.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string limit_text(EngineExchange::Clock::duration limit) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(limit).count();
    // Whole seconds print as seconds, anything else as milliseconds: 120000 ms gives "120 s", 1500
    // ms gives "1500 ms".
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "no answer from the Docker Engine within " + amount;
}

}  // namespace

struct EngineExchange::Wire final : Watchdog::Watched {
    explicit Wire(const asio::any_io_executor& executor) : socket(executor), watchdog(executor) {}

    Clock::time_point watchdog_due() const override { return deadline; }
    // Closing the socket makes the pending operation complete with an error, which resumes the
    // waiting coroutine. The overload with an error code keeps a failed close from throwing here.
    void watchdog_expired() override {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    local::socket socket;
    Watchdog watchdog;
    http::ResponseWire response;
    std::array<char, 16 * 1024> chunk{};
    std::string limit_text;
    Clock::time_point deadline;
};

// Stops short of the blank line that ends the head, so further headers can be appended. The target
// is written unaltered and must already be encoded.
std::string request_start(beast_http::verb method, std::string_view target) {
    std::string out;
    const auto name = beast_http::to_string(method);
    out.append(name.data(), name.size());
    out.append(" ").append(target).append(" HTTP/1.1\r\n");
    out.append("Host: docker\r\nUser-Agent: velkora-agent\r\n");
    return out;
}

std::string request_bytes(const EngineRequest& request) {
    std::string out = request_start(request.method, request.target);
    for (const auto& header : request.headers) out.append(header.name).append(": ").append(header.value).append("\r\n");
    if (request.json_body) out.append("Content-Type: application/json\r\n");
    // A POST without a body still announces "Content-Length: 0", while a GET without one sends no
    // length. The body {"a":1} is announced as 7 bytes.
    if (request.json_body || request.method == beast_http::verb::post) {
        out.append("Content-Length: ")
            .append(std::to_string(request.json_body ? request.json_body->size() : 0))
            .append("\r\n");
    }
    out.append("\r\n");
    if (request.json_body) out.append(*request.json_body);
    return out;
}

boost::system::result<local::endpoint> engine_endpoint(const std::filesystem::path& path) {
    // Asio's endpoint constructor throws when the path does not fit a socket address; the catch
    // turns that into an error value.
    try {
        return local::endpoint(path.string());
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
}

EngineExchange::EngineExchange(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

EngineExchange::~EngineExchange() { close(); }

void EngineExchange::lift_limit() {
    // Runs at once when already on the socket's executor, otherwise later. The handler holds the
    // wire and not `this`, so it may run after the exchange is gone.
    asio::dispatch(wire_->socket.get_executor(), [wire = wire_] { wire->watchdog.stop(); });
}

// Stops the watchdog, which holds its own reference to the wire, before closing the socket. The
// destructor calls this too, so it can run after an explicit close; the error code of the second
// close is dropped.
void EngineExchange::close() {
    lift_limit();
    asio::dispatch(wire_->socket.get_executor(), [wire = wire_] {
        boost::system::error_code ignored;
        wire->socket.close(ignored);
    });
}

DockerError EngineExchange::failure(const boost::system::error_code& ec) const {
    // Tested first because an expired limit closes the socket, and `ec` would then show only an
    // aborted operation. `ec` may even be a success, when the operation finished just as the limit
    // ran out.
    if (wire_->watchdog.fired()) return {DockerErrorKind::Timeout, 0, wire_->limit_text};
    switch (http::classify(ec)) {
    case http::WireFault::closed_early:
        return {DockerErrorKind::Io, 0, "connection closed before the answer was complete"};
    case http::WireFault::invalid: return {DockerErrorKind::Protocol, 0, http::lower_first_message(ec)};
    case http::WireFault::other: break;
    }
    return {DockerErrorKind::Io, 0, http::lower_first_message(ec)};
}

// The watchdog and the reads share the socket: everything that touches the wire runs on its serial executor (the
// worker itself, or a strand where several threads run the io_context).
asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> EngineExchange::start(
    asio::any_io_executor executor, const std::filesystem::path& socket, const EngineRequest& request,
    Clock::duration limit) {
    // `socket` and `request` are references held across suspensions, so the caller must keep both
    // alive until the awaitable completes.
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
    wire->deadline = saturating_add(std::chrono::steady_clock::now(), limit);
    // Started before connecting, so connect, write and head all draw on the same limit.
    wire->watchdog.start(*wire, wire);
    // From here on an early return destroys the exchange, and its destructor stops the watchdog
    // and closes the socket.
    std::unique_ptr<EngineExchange> exchange(new EngineExchange(wire));

    const auto cannot_connect = [&socket](const boost::system::error_code& ec) {
        return DockerError{DockerErrorKind::Connect, 0, socket.string() + ": " + http::lower_first_message(ec)};
    };
    const auto endpoint = engine_endpoint(socket);
    if (!endpoint) co_return cannot_connect(endpoint.error());
    auto [connect_ec] = co_await wire->socket.async_connect(*endpoint, kAwait);
    // Comes before the check of `connect_ec`, or a connect cut off by the limit would be reported
    // as Connect instead of Timeout.
    if (wire->watchdog.fired()) co_return exchange->failure(connect_ec);
    if (connect_ec) co_return cannot_connect(connect_ec);

    // Kept in the coroutine's frame because the write uses this memory until it completes.
    const std::string bytes = request_bytes(request);
    auto [write_ec, written] = co_await http::write_request(wire->socket, bytes);
    if (write_ec || wire->watchdog.fired()) co_return exchange->failure(write_ec);

    http::HeadRead read;
    // Interim heads are passed over: a 100 followed by a 200 goes round twice and leaves the 200
    // in the parser.
    do {
        auto [read_ec, got] = co_await wire->response.read_head(wire->socket);
        read = wire->response.head_read(read_ec);
    } while (read.interim && !wire->watchdog.fired());
    if (read.ec || wire->watchdog.fired()) co_return exchange->failure(read.ec);
    if (read.protocol_switch) co_return DockerError{DockerErrorKind::Protocol, 0, "unexpected protocol switch"};
    const auto& head = wire->response.parser().get();
    // The status is not judged here: a 404 also yields an exchange, and the caller has to look at
    // `status()`. A missing Content-Type leaves an empty string.
    exchange->status_ = head.result_int();
    const auto type = head[beast_http::field::content_type];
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
    // A read that yields no body bytes goes round again, so an empty piece is never returned; the
    // end is the empty optional. Once the parser is done, further calls report the end without
    // touching the socket.
    while (!wire.response.parser().is_done()) {
        // Some, not a full room: a live stream must hand over what it has.
        auto [ec, got] = co_await wire.response.read_body<true>(wire.socket, wire.chunk);
        const auto piece = wire.response.body_read(ec);
        // Bytes that arrived as the limit ran out are discarded along with the exchange's
        // usefulness.
        if (piece.ec || wire.watchdog.fired()) co_return failure(piece.ec);
        if (piece.size > 0) co_return std::optional<std::string>(std::string(wire.chunk.data(), piece.size));
    }
    co_return std::optional<std::string>();
}

asio::awaitable<DockerResult<std::string>> EngineExchange::read_all(std::size_t max_bytes) {
    std::string body;
    for (;;) {
        auto piece = co_await read_some();
        if (!piece) co_return piece.error();
        if (!*piece) co_return body;
        // Checked before appending, so `body` never exceeds the limit. With a limit of 10 and 8
        // bytes held, a piece of 2 is accepted and a piece of 3 fails, dropping what was
        // collected.
        if (body.size() + (*piece)->size() > max_bytes) {
            co_return DockerError{DockerErrorKind::Protocol, 0,
                                  "answer larger than " + std::to_string(max_bytes) + " bytes"};
        }
        body.append(**piece);
    }
}

}  // namespace tarnoki::common::docker
