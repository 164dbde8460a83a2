#pragma once
// A request's connection: TCP with keep-alive, maybe a proxy tunnel, maybe TLS, under the request's time limits.
// When a limit runs out a watchdog closes the socket, which fails whatever is pending; a connection is never used
// again after that. One that ended its exchange cleanly may serve a later request, watched by that request.

#include "common/dns/resolver.hpp"
#include "common/http/metered_socket.hpp"
#include "common/http/proxy.hpp"
#include "common/http/url.hpp"
#include "common/result.hpp"
#include "common/watchdog.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarnoki::common::http {

// Keep-alive probes after 60 s of silence, 10 s apart, 6 of them; no Nagle delay.
boost::system::error_code configure_socket(boost::asio::ip::tcp::socket& socket);

// "connection refused", "operation timed out", ...: lower case, no OS error number.
std::string describe_error(const boost::system::error_code& ec);

// What may serve several requests in turn: the socket, its TLS state and when it last moved bytes.
class Transport {
public:
    using Clock = std::chrono::steady_clock;
    using TlsStream = boost::asio::ssl::stream<MeteredSocket>;

    Transport(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls_context);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    TlsStream& tls_stream() { return stream_; }
    MeteredSocket& plain_stream() { return stream_.next_layer(); }
    bool uses_tls() const { return uses_tls_; }
    void set_uses_tls() { uses_tls_ = true; }
    Clock::time_point& last_progress() { return last_progress_; }

    // Whether the peer closed it, or sent something unasked, while it sat idle: it can serve no further request.
    // Only a look at the socket, without reading.
    bool went_stale();
    void close();

private:
    std::shared_ptr<boost::asio::ssl::context> tls_context_;  // declared before the stream, which refers to it
    Clock::time_point last_progress_;
    TlsStream stream_;
    bool uses_tls_ = false;
};

// One request's use of a transport, new or reused, under that request's time limits.
class Connection final : private Watchdog::Watched {
public:
    using Clock = std::chrono::steady_clock;
    using TlsStream = Transport::TlsStream;

    struct Limits {
        Clock::time_point total_deadline = Clock::time_point::max();
        Clock::duration connect_timeout = std::chrono::seconds(30);
        std::optional<Clock::duration> idle_timeout;
    };

    // A new transport, to be opened; its socket uses `io_executor`. The watchdog shares ownership, so the socket
    // outlives every operation it may have to fail. It runs on `strand`, which the request runs on as well (and is
    // called from).
    static std::shared_ptr<Connection> create(boost::asio::any_io_executor io_executor,
                                              boost::asio::any_io_executor strand,
                                              std::shared_ptr<boost::asio::ssl::context> tls_context, Limits limits);
    // An open transport that served an earlier request, now watched on this request's `strand`.
    static std::shared_ptr<Connection> reuse(boost::asio::any_io_executor strand, std::shared_ptr<Transport> transport,
                                             Limits limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to `url` (through `proxy` when given, tunnelled for https) and shakes hands for https, all within the
    // connect limit. The error is a short reason.
    boost::asio::awaitable<Result<void>> open(const HttpUrl& url, const std::optional<ProxyEndpoint>& proxy,
                                              const dns::ResolverOptions& resolver);

    bool uses_tls() const { return transport_->uses_tls(); }
    TlsStream& tls_stream() { return transport_->tls_stream(); }
    MeteredSocket& plain_stream() { return transport_->plain_stream(); }
    bool timed_out() const { return watchdog_.fired(); }
    bool reused() const { return reused_; }

    // While paused, silence does not count against the idle limit; resuming starts it afresh.
    void pause_idle_limit() { idle_paused_ = true; }
    void resume_idle_limit();

    // Closes the socket and lets the watchdog go.
    void close();
    // Lets the watchdog go and hands the transport, still open, to whoever serves the next request. Only after an
    // exchange that left it clean.
    std::shared_ptr<Transport> release();

private:
    struct Private {};

public:
    Connection(Private, boost::asio::any_io_executor strand, std::shared_ptr<Transport> transport, Limits limits,
               bool reused);

private:
    static std::shared_ptr<Connection> watched(std::shared_ptr<Connection> connection);
    Clock::time_point watchdog_due() const override;
    void watchdog_expired() override;
    void set_phase_deadline(Clock::time_point deadline);

    boost::asio::awaitable<Result<void>> connect_tcp(const std::string& host, std::uint16_t port,
                                                     const dns::ResolverOptions& resolver);
    boost::asio::awaitable<Result<void>> open_tunnel(const HttpUrl& url, const ProxyEndpoint& proxy);
    boost::asio::awaitable<Result<void>> handshake(const HttpUrl& url);

    std::shared_ptr<Transport> transport_;
    Limits limits_;
    Watchdog watchdog_;
    Clock::time_point phase_deadline_ = Clock::time_point::max();
    bool idle_watched_ = false;
    bool idle_paused_ = false;
    bool reused_ = false;
};

}  // namespace tarnoki::common::http
