/*
 * Opens a request's connection and holds it to its time limits. open() resolves a name, connects,
 * asks a proxy for a tunnel where one is needed and shakes hands for TLS, all on one Transport
 * that can outlive the request through release(). MeteredSocket stamps the transport's last
 * progress, and watchdog_due() turns that stamp and the deadlines into the moment the watchdog
 * must act. Expiry shows up as a closed socket, so the socket steps ask timed_out() after each
 * await, before they look at the error code.
 */
#include "common/http/connection.hpp"

#include "common/http/request_head.hpp"
#include "common/http/tls.hpp"
#include "common/http/wire.hpp"
#include "common/saturating_add.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace tarnoki::common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Result<void> timed_out_error() { return make_error("operation timed out"); }

}  // namespace

boost::system::error_code configure_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) return ec;
    // A peer that vanishes silently is given up after about 60 + 6 * 10 = 120 s without traffic.
    const int idle = 60, interval = 10, count = 6;
    const int fd = socket.native_handle();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
    }
    return {};
}

std::string describe_error(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::timed_out) return "operation timed out";
    if (ec == asio::error::connection_reset) return "connection reset by peer";
    switch (classify(ec)) {
    case WireFault::closed_early: return "connection closed before message completed";
    case WireFault::invalid: return "invalid HTTP response: " + lower_first_message(ec);
    case WireFault::other: break;
    }
    return lower_first_message(ec);
}

// The stream keeps a pointer to last_progress_, so a Transport must stay at one address, and
// tls_context must not be null because it is dereferenced here.
Transport::Transport(asio::any_io_executor executor, std::shared_ptr<ssl::context> tls_context)
    : tls_context_(std::move(tls_context)),
      last_progress_(Clock::now()),
      stream_(MeteredSocket::Setup{std::move(executor), &last_progress_}, *tls_context_) {}

bool Transport::went_stale() {
    auto& socket = plain_stream().socket();
    if (!socket.is_open()) return true;
    char byte = 0;
    // Only "nothing to read yet" counts as fit for use. A result of 0 means the peer closed, 1
    // means bytes nobody asked for (seen below TLS, so any record counts), and other errors mean a
    // broken socket.
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void Transport::close() {
    boost::system::error_code ignored;
    plain_stream().socket().close(ignored);
}

std::shared_ptr<Connection> Connection::create(asio::any_io_executor io_executor, asio::any_io_executor strand,
                                               std::shared_ptr<ssl::context> tls_context, Limits limits) {
    auto transport = std::make_shared<Transport>(std::move(io_executor), std::move(tls_context));
    return watched(std::make_shared<Connection>(Private{}, std::move(strand), std::move(transport), limits, false));
}

std::shared_ptr<Connection> Connection::reuse(asio::any_io_executor strand, std::shared_ptr<Transport> transport,
                                              Limits limits) {
    // The old stamp dates from the earlier request: after 40 s in a pool, an idle limit of 30 s
    // would have run out before the first byte was sent.
    transport->last_progress() = Clock::now();
    auto connection = std::make_shared<Connection>(Private{}, std::move(strand), std::move(transport), limits, true);
    connection->idle_watched_ = true;
    return watched(std::move(connection));
}

// The watchdog holds the connection while it waits, and with it the transport. Stopped, it no longer looks at the
// transport, which by then may serve another request on another strand.
std::shared_ptr<Connection> Connection::watched(std::shared_ptr<Connection> connection) {
    Connection& self = *connection;
    self.watchdog_.start(self, connection);
    return connection;
}

Connection::Connection(Private, asio::any_io_executor strand, std::shared_ptr<Transport> transport, Limits limits,
                       bool reused)
    : transport_(std::move(transport)), limits_(limits), watchdog_(std::move(strand)), reused_(reused) {}

Connection::~Connection() = default;

void Connection::close() {
    watchdog_.stop();
    if (transport_) transport_->close();
}

// Leaves transport_ null, so the stream accessors and uses_tls() must not be called afterwards.
std::shared_ptr<Transport> Connection::release() {
    watchdog_.stop();
    return std::move(transport_);
}

// A paused idle limit counts from now, so the watchdog looks again later instead of needing a wake-up on resume.
Clock::time_point Connection::watchdog_due() const {
    // The earliest limit wins: with a total deadline at 100 s, no phase deadline, last progress at
    // 50 s and an idle timeout of 30 s, the result is 80 s.
    auto due = std::min(limits_.total_deadline, phase_deadline_);
    if (idle_watched_ && limits_.idle_timeout) {
        const auto progress = idle_paused_ ? Clock::now() : transport_->last_progress();
        due = std::min(due, saturating_add(progress, *limits_.idle_timeout));
    }
    return due;
}

void Connection::watchdog_expired() { transport_->close(); }

void Connection::resume_idle_limit() {
    idle_paused_ = false;
    // Without the fresh stamp, a pause of 40 s under a 30 s limit would count as silence the
    // moment it ends.
    if (transport_) transport_->last_progress() = Clock::now();
}

// Progress only pushes the due time back, so the watchdog need not be woken for it: it re-checks when it wakes.
void Connection::set_phase_deadline(Clock::time_point deadline) {
    phase_deadline_ = deadline;
    // The new deadline may lie before the time the watchdog is waiting for, so it has to look
    // again now.
    watchdog_.recheck();
}

asio::awaitable<Result<void>> Connection::open(const HttpUrl& url, const std::optional<ProxyEndpoint>& proxy,
                                               const dns::ResolverOptions& resolver) {
    // One deadline spans lookup, connect, tunnel and handshake: with 30 s allowed, a lookup that
    // takes 10 s leaves 20 s for the rest.
    set_phase_deadline(saturating_add(Clock::now(), limits_.connect_timeout));
    if (proxy) {
        auto connected = co_await connect_tcp(proxy->host, proxy->port, resolver);
        if (!connected) co_return make_error("cannot reach proxy: " + connected.error().message);
        if (url.tls()) {
            auto tunnel = co_await open_tunnel(url, *proxy);
            if (!tunnel) co_return tunnel;
        }
    } else {
        auto connected = co_await connect_tcp(url.host, url.port, resolver);
        if (!connected) co_return connected;
    }
    if (url.tls()) {
        auto handshaken = co_await handshake(url);
        if (!handshaken) co_return handshaken;
    }
    // Lifts the connect limit; left in place, it would cut off a long exchange on a healthy
    // connection. The total deadline and the idle limit remain.
    set_phase_deadline(Clock::time_point::max());
    co_return Result<void>();
}

asio::awaitable<Result<void>> Connection::connect_tcp(const std::string& host, std::uint16_t port,
                                                      const dns::ResolverOptions& resolver) {
    // The lookup gets the deadline itself, because no socket is open yet that the watchdog could
    // close to interrupt it.
    auto endpoints = co_await dns::resolve_before(watchdog_.get_executor(), host, port, resolver,
                                             std::min(phase_deadline_, limits_.total_deadline));
    if (!endpoints) co_return endpoints.error();
    if (endpoints->empty()) co_return make_error("no address found for " + host);

    auto& socket = plain_stream().socket();
    boost::system::error_code last;
    for (const auto& endpoint : *endpoints) {
        // Once the watchdog has closed the socket, opening another would slip past the limit.
        if (timed_out()) co_return timed_out_error();
        boost::system::error_code ec;
        // A socket left from a failed attempt must be closed before open() will accept it; the
        // next call overwrites the result of close().
        socket.close(ec);
        socket.open(endpoint.protocol(), ec);
        if (!ec) ec = configure_socket(socket);
        if (ec) {
            last = ec;
            continue;
        }
        auto [connect_ec] = co_await socket.async_connect(endpoint, kAwait);
        if (timed_out()) co_return timed_out_error();
        if (!connect_ec) {
            // The stamp still dates from construction, and async_connect() does not go through the
            // metered operations, so time spent connecting would count as silence.
            transport_->last_progress() = Clock::now();
            idle_watched_ = true;
            co_return Result<void>();
        }
        last = connect_ec;
    }
    co_return make_error(describe_error(last));
}

asio::awaitable<Result<void>> Connection::open_tunnel(const HttpUrl& url, const ProxyEndpoint& proxy) {
    const auto head = connect_head(url, proxy.authorization);
    auto [write_ec, written] = co_await asio::async_write(plain_stream(), asio::buffer(head), kAwait);
    if (timed_out()) co_return timed_out_error();
    if (write_ec) co_return make_error("proxy tunnel failed: " + describe_error(write_ec));

    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // a successful CONNECT answer has no body, whatever its headers say
    auto [read_ec, read] = co_await beast::http::async_read_header(plain_stream(), buffer, parser, kAwait);
    if (timed_out()) co_return timed_out_error();
    if (read_ec) co_return make_error("proxy tunnel failed: " + describe_error(read_ec));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) {
        co_return make_error("proxy refused the tunnel with status " + std::to_string(status));
    }
    // The buffer ends with this function while the TLS handshake reads straight from the socket,
    // so bytes already read past the head would be lost to it.
    if (buffer.size() != 0) co_return make_error("proxy tunnel failed: unexpected data from the proxy");
    co_return Result<void>();
}

asio::awaitable<Result<void>> Connection::handshake(const HttpUrl& url) {
    auto& stream = tls_stream();
    if (auto expected = expect_peer(stream.native_handle(), url); !expected) co_return expected;
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
    if (timed_out()) co_return timed_out_error();
    if (ec) co_return make_error(describe_handshake_failure(stream.native_handle(), ec));
    // Set only after success; exchange() picks the TLS or the plain stream by this flag, also when
    // the transport is reused.
    transport_->set_uses_tls();
    co_return Result<void>();
}

}  // namespace tarnoki::common::http
