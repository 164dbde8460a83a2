#pragma once
// One connection of one request: TCP with keep-alive, maybe a proxy tunnel, maybe TLS, under the request's time
// limits. When a limit runs out a watchdog closes the socket, which fails whatever is pending; a connection is never
// used again after that, nor after its request.

#include "common/dns/resolver.hpp"
#include "common/http/metered_socket.hpp"
#include "common/http/proxy.hpp"
#include "common/http/url.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarnoki::common::http {

// Keep-alive probes after 60 s of silence, 10 s apart, 6 of them; no Nagle delay.
boost::system::error_code configure_socket(boost::asio::ip::tcp::socket& socket);

// "connection refused", "operation timed out", ...: lower case, no OS error number.
std::string describe_error(const boost::system::error_code& ec);

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    using TlsStream = boost::asio::ssl::stream<MeteredSocket>;

    struct Limits {
        Clock::time_point total_deadline = Clock::time_point::max();
        Clock::duration connect_timeout = std::chrono::seconds(30);
        std::optional<Clock::duration> idle_timeout;
    };

    // The watchdog shares ownership, so the socket outlives every operation it may have to fail. It runs on
    // `executor`, which must be a strand that the request using the connection runs on as well.
    static std::shared_ptr<Connection> create(boost::asio::any_io_executor executor,
                                              std::shared_ptr<boost::asio::ssl::context> tls_context, Limits limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to `url` (through `proxy` when given, tunnelled for https) and shakes hands for https, all within the
    // connect limit. The error is a short reason.
    boost::asio::awaitable<Result<void>> open(const HttpUrl& url, const std::optional<ProxyEndpoint>& proxy,
                                              const dns::ResolverOptions& resolver);

    bool uses_tls() const { return uses_tls_; }
    TlsStream& tls_stream() { return stream_; }
    MeteredSocket& plain_stream() { return stream_.next_layer(); }
    bool timed_out() const { return timed_out_; }

    // Closes the socket and lets the watchdog go.
    void close();

private:
    struct Private {};

public:
    Connection(Private, boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls_context,
               Limits limits);

private:
    Clock::time_point due() const;
    void set_phase_deadline(Clock::time_point deadline);
    static boost::asio::awaitable<void> watch(std::shared_ptr<Connection> self);

    boost::asio::awaitable<Result<void>> connect_tcp(const std::string& host, std::uint16_t port,
                                                     const dns::ResolverOptions& resolver);
    boost::asio::awaitable<Result<void>> open_tunnel(const HttpUrl& url, const ProxyEndpoint& proxy);
    boost::asio::awaitable<Result<void>> handshake(const HttpUrl& url);

    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    Limits limits_;
    Clock::time_point last_progress_;
    TlsStream stream_;
    boost::asio::steady_timer timer_;
    Clock::time_point phase_deadline_ = Clock::time_point::max();
    bool idle_watched_ = false;
    bool uses_tls_ = false;
    bool timed_out_ = false;
    bool closed_ = false;
};

}  // namespace tarnoki::common::http
