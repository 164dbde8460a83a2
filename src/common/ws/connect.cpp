/*
 * Opens a websocket connection, plain or over TLS, and hands it back with its reader running. The
 * URL's scheme picks the stream type; then name lookup, TCP connect, the TLS handshake where
 * needed and the websocket upgrade run in that order on the connection's serial executor. One
 * deadline covers them all: a watchdog closes the socket when it passes, and the steps after
 * lookup ask whether it fired before they trust their own result. A failed attempt closes its
 * socket and returns an error, and no reader is started for it.
 */
#include "common/ws/connection_state.hpp"

#include "common/ascii.hpp"
#include "common/await_on.hpp"
#include "common/http/connection.hpp"
#include "common/http/metered_socket.hpp"
#include "common/http/tls.hpp"
#include "common/http/url.hpp"
#include "common/saturating_add.hpp"
#include "common/ws/acked_bytes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <exception>
#include <type_traits>
#include <utility>

// The websocket stream finds these by argument-dependent lookup: the metered socket closes and tears down (only ever
// asynchronously) as the socket it wraps.
namespace tarnoki::common::http {
// Cannot report a failure to its caller, so the error of closing is dropped.
static void beast_close_socket(MeteredSocket& socket) {
    boost::system::error_code ignored;
    socket.socket().close(ignored);
}
template <class Handler>
static void async_teardown(boost::beast::role_type role, MeteredSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.socket(), std::forward<Handler>(handler));
}
}  // namespace tarnoki::common::http

namespace tarnoki::common::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

namespace {

// Errors come back as the first tuple element instead of being thrown, which lets a caller look at
// the watchdog before it interprets them.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Result<void> timed_out() { return make_error("connection attempt timed out"); }

// The URL as the HTTP layer knows it ("ws" as "http", "wss" as "https"), so that ports, hosts and peer checks
// follow the same rules.
Result<http::HttpUrl> parse_ws_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return make_error("invalid URL");
    const auto scheme = ascii_lower(url.substr(0, colon));
    std::string as_http;
    if (scheme == "ws") {
        as_http = "http";
    } else if (scheme == "wss") {
        as_http = "https";
    } else {
        return make_error("unsupported URL scheme");
    }
    // Starts at the colon, so the "://" is carried over with the rest.
    as_http.append(url.substr(colon));
    return http::parse_http_url(as_http);
}

using http::MeteredSocket;

// Below TLS, so that the write limit sees every byte the peer takes.
template <class NextLayer>
class StreamImpl final : public WebSocket::Impl {
public:
    // Picks the constructor and decides whether the TLS handshake is compiled in at all.
    static constexpr bool kTls = !std::is_same_v<NextLayer, MeteredSocket>;

    StreamImpl(Strand strand, const ConnectOptions& options, std::shared_ptr<ssl::context> tls)
        requires kTls
        : Impl(strand, options), tls_(std::move(tls)), ws_(metered(strand), *tls_) {}
    StreamImpl(Strand strand, const ConnectOptions& options) requires(!kTls)
        : Impl(strand, options), ws_(metered(strand)) {}

    asio::awaitable<error_code> read_message(std::string& out, bool& is_text) override {
        // Appends to what `out` already holds; nothing here clears it.
        auto buffer = asio::dynamic_buffer(out);
        auto [ec, size] = co_await ws_.async_read(buffer, kAwait);
        is_text = ws_.got_text();
        co_return ec;
    }

    asio::awaitable<error_code> write_message(std::string_view text) override {
        // The text is not copied, so the caller must keep it alive until the write completes.
        auto [ec, size] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwait);
        co_return ec;
    }

    asio::awaitable<error_code> send_ping() override {
        const websocket::ping_data empty;
        auto [ec] = co_await ws_.async_ping(empty, kAwait);
        co_return ec;
    }

    void close_socket() override {
        error_code ignored;
        // Operations still pending on the socket then end with an error, which is how the watchdog
        // interrupts a step.
        socket().close(ignored);
    }

    std::optional<std::uint64_t> acked_bytes() override {
        // A closed socket has no descriptor to ask about.
        if (!socket().is_open()) return std::nullopt;
        return ws::acked_bytes(socket().native_handle());
    }

    // Reaches through the TLS layer, when there is one, to the TCP socket, so the same connect
    // code serves both stream types.
    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
    websocket::stream<NextLayer>& ws() { return ws_; }
    SSL* ssl_handle() requires kTls { return ws_.next_layer().native_handle(); }

    // The settings of an open connection, and the reports of control frames into the queue.
    void finish_setup(const ConnectOptions& options) {
        ws_.read_message_max(options.max_message_bytes);
        // Bounds only the closing handshake after a close frame; reads stay unbounded.
        ws_.set_option(websocket::stream_base::timeout{options.connect_timeout, websocket::stream_base::none(),
                                                       false});
        ws_.text(true);
        // Capturing `this` is sound because the callback is stored in ws_, a member of this
        // object. It runs in the course of a read.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // The payload view is valid only during the callback, while the queued frame lives on.
            std::string data(payload.data(), payload.size());
            switch (kind) {
            case websocket::frame_type::ping: push_control(Frame{FrameKind::Ping, std::move(data), 0}); break;
            case websocket::frame_type::pong: push_control(Frame{FrameKind::Pong, std::move(data), 0}); break;
            case websocket::frame_type::close:
                // For a close frame the payload is just the reason text; the code has to come from
                // the stream.
                push_control(Frame{FrameKind::Close, std::move(data), static_cast<std::uint16_t>(ws_.reason().code)});
                break;
            }
        });
    }

private:
    // Called while ws_ is being constructed, when the base class with write_progress is already
    // complete. The pointer stays good because the object cannot be copied and ws_ is destroyed
    // before its base.
    MeteredSocket::Setup metered(const Strand& strand) { return {strand, nullptr, &write_progress}; }

    std::shared_ptr<ssl::context> tls_;  // declared before the stream, which refers to it
    websocket::stream<NextLayer> ws_;
};

// Tries the addresses in the order given and keeps the first that connects. They share one
// deadline, so a slow address leaves less time for the next. If none connects, the error of the
// last one is reported.
template <class Impl>
asio::awaitable<Result<void>> connect_tcp(Impl& impl, const http::HttpUrl& url, const ConnectOptions& options,
                                          const Watchdog& watchdog, Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto endpoints = co_await dns::resolve_before(executor, url.host, url.port, options.resolver, deadline);
    // Past the deadline a lookup failure is reported as a timeout, whatever error it gave.
    if (!endpoints) co_return Clock::now() >= deadline ? timed_out().error() : endpoints.error();
    if (endpoints->empty()) co_return make_error("no address found for " + url.host);

    auto& socket = impl.socket();
    error_code last;
    for (const auto& endpoint : *endpoints) {
        // Must come before the socket is opened again: the watchdog fires only once, so a socket
        // opened after that would have no time limit.
        if (watchdog.fired()) co_return timed_out();
        error_code ec;
        // A socket whose connect failed is not reused, and the next address may be of the other IP
        // version. On the first round there is nothing to close.
        socket.close(ec);
        socket.open(endpoint.protocol(), ec);
        if (!ec) ec = http::configure_socket(socket);
        if (ec) {
            last = ec;
            continue;
        }
        auto [connect_ec] = co_await socket.async_connect(endpoint, kAwait);
        // Asked before the connect error: a socket closed by the watchdog would otherwise be
        // reported as an aborted operation, and the loop would go on to the next address.
        if (watchdog.fired()) co_return timed_out();
        if (!connect_ec) co_return Result<void>();
        last = connect_ec;
    }
    // The list was not empty and each round that failed set `last`, so it holds a real error here.
    co_return make_error(http::describe_error(last));
}

template <class Impl>
asio::awaitable<Result<void>> open_stream(std::shared_ptr<Impl> impl, const http::HttpUrl& url,
                                          const ConnectOptions& options) {
    const auto deadline = saturating_add(Clock::now(), options.connect_timeout);
    // Has to be set before the watchdog starts, since starting it asks for the deadline at once.
    impl->connect_deadline = deadline;
    // Closing the socket fails whatever step is under way. The attempt holds the connection.
    Watchdog watchdog(impl->strand);
    // Leaving this function by any path destroys the watchdog and so stops it; the deadline can no
    // longer close a connection that opened in time.
    watchdog.start(*impl);

    if (auto connected = co_await connect_tcp(*impl, url, options, watchdog, deadline); !connected) {
        co_return connected;
    }
    if constexpr (Impl::kTls) {
        // Comes before the handshake, as that is when the peer's certificate is checked.
        if (auto expected = http::expect_peer(impl->ssl_handle(), url); !expected) co_return expected;
        auto [ec] = co_await impl->ws().next_layer().async_handshake(ssl::stream_base::client, kAwait);
        if (watchdog.fired()) co_return timed_out();
        if (ec) co_return make_error(http::describe_handshake_failure(impl->ssl_handle(), ec));
    }
    websocket::response_type response;
    auto [ec] = co_await impl->ws().async_handshake(response, url.authority, url.target, kAwait);
    if (watchdog.fired()) co_return timed_out();
    // The server answered, but not with a switch to websocket; its status says more than the
    // stream's error, as in "refused with status 403".
    if (ec == websocket::error::upgrade_declined) {
        co_return make_error("websocket handshake refused with status " + std::to_string(response.result_int()));
    }
    if (ec) co_return make_error("websocket handshake failed: " + describe_stream_error(ec));
    impl->finish_setup(options);
    co_return Result<void>();
}

// Takes the URL and options by value: they live in this coroutine's frame while open_stream works
// with references to them.
template <class Impl>
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_as(std::shared_ptr<Impl> impl, http::HttpUrl url,
                                                                  ConnectOptions options) {
    auto opened = co_await open_stream(impl, url, options);
    if (!opened) {
        impl->close_socket();
        co_return opened.error();
    }
    // From here on the stream type is hidden behind the common base, so both branches of the
    // caller return the same type.
    co_return std::shared_ptr<WebSocket::Impl>(std::move(impl));
}

// Runs on the connection's serial executor from start to end.
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> open_on_strand(Strand strand, std::string text,
                                                                         ConnectOptions options) {
    // The attempt has a limit of its own; a half-done handshake cannot be left behind.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // A bad URL ends the attempt before any socket or TLS context is made.
    auto url = parse_ws_url(text);
    if (!url) co_return url.error();
    if (url->tls()) {
        auto context = http::shared_tls_context(options.extra_ca_file);
        if (!context) co_return context.error();
        auto impl = std::make_shared<StreamImpl<ssl::stream<MeteredSocket>>>(strand, options, std::move(*context));
        co_return co_await open_as(std::move(impl), std::move(*url), std::move(options));
    }
    auto impl = std::make_shared<StreamImpl<MeteredSocket>>(strand, options);
    co_return co_await open_as(std::move(impl), std::move(*url), std::move(options));
}

}  // namespace

asio::awaitable<Result<WebSocket>> connect(asio::any_io_executor executor, std::string url, ConnectOptions options) {
    // Everything that belongs to this connection shares this executor, so its state needs no lock
    // there.
    const Strand strand = serial_executor(executor);
    auto open = open_on_strand(strand, std::move(url), std::move(options));
    // Spawned even when already there: the attempt resets its cancellation state.
    auto opened = co_await await_spawned(strand, std::move(open));
    if (!opened) co_return opened.error();
    // Only a fully opened connection gets a reader, and it gets it before the caller holds the
    // handle.
    start_reader(*opened);
    co_return WebSocket(std::move(*opened));
}

}  // namespace tarnoki::common::ws
