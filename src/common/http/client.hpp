#pragma once
// Outbound HTTP/1.1 client over plain TCP or TLS, with the standard proxy variables, redirects and time limits.

#include "common/dns/resolver.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    // When not empty, sent in place of `method`: a method token that `verb` has no value for.
    std::string extension_method;
    std::string url;              // absolute "http://" or "https://" URL
    // Sent in this order, after Host. Host, Content-Length and Transfer-Encoding are the client's own: left out here.
    std::vector<Header> headers;
    std::string body;             // Content-Length is sent for a non-empty body and for POST, PUT and PATCH
    // Limit on the whole exchange (connect, request, answer), redirects included; none when empty.
    std::optional<std::chrono::steady_clock::duration> total_timeout;
    // Limit on a silence: no byte sent or received for this long fails the request; none when empty.
    std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

struct ResponseHead {
    unsigned status = 0;
    std::vector<Header> headers;  // as received, in order
    // First value of a header, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;
};

// An answer whose head arrived: its body, or why the body could not be read whole.
struct HeadFirstResponse : ResponseHead {
    Result<std::string> body;
};

// Receives a streamed body piece by piece; an error stops the transfer and becomes the request's error, unchanged.
using BodySink = std::function<Result<void>(std::string_view chunk)>;
// Sees the final answer's head before its body is read; false leaves the body unread.
using HeadFilter = std::function<bool(const ResponseHead& head)>;
// Asked once a body follows the final answer's head, before any of it is handed on, and may wait (for room to
// hold the body, say); false leaves the body unread. The request's idle limit does not run meanwhile: the time is
// the caller's, not the server's.
using BodyGate = std::function<boost::asio::awaitable<bool>(const ResponseHead& head)>;

struct ProxySettings {
    std::string http_proxy;   // HTTP_PROXY / http_proxy
    std::string https_proxy;  // HTTPS_PROXY / https_proxy
    std::string all_proxy;    // ALL_PROXY / all_proxy
    std::string no_proxy;     // NO_PROXY / no_proxy
    static ProxySettings from_environment();
};

struct ClientOptions {
    ProxySettings proxy = ProxySettings::from_environment();
    // Per connection: name lookup, TCP connect, proxy tunnel and TLS handshake.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    unsigned max_redirects = 10;
    bool follow_redirects = true;
    std::size_t max_body_bytes = 64u << 20;  // bodies held in memory larger than this fail the request
    // Trust anchors in addition to the system's (SSL_CERT_FILE / SSL_CERT_DIR and the usual bundle paths).
    std::optional<std::filesystem::path> extra_ca_file;
    dns::ResolverOptions resolver;
    // A kept-alive connection left unused this long is closed; zero keeps none.
    std::chrono::steady_clock::duration idle_connection_limit = std::chrono::seconds(60);
};

// Connections are kept alive and shared by every Client on the same execution context: a request takes an idle
// one to the same origin (through the same proxy) or opens a new one, never waits for one. An answer the server
// ends the connection with, or whose body was left unread, leaves its connection closed. A request on a kept
// connection that the server closed before answering goes once more on a new connection. Requests may run at the
// same time, from any thread; each runs on a strand of its own.
class Client {
public:
    // A CA file that cannot be loaded fails every request.
    explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // The whole answer, body held in memory. An error means no usable answer (connection, TLS, protocol, limit);
    // its message names the URL without its query.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Like `send`, but once the head is in, the answer stays an answer even when its body cannot be read whole.
    boost::asio::awaitable<Result<HeadFirstResponse>> send_head_first(Request request);

    // The answer's head, with the body handed to `sink` as it arrives (for downloads) when `wants_body` accepts the
    // head.
    boost::asio::awaitable<Result<ResponseHead>> send_streaming(Request request, HeadFilter wants_body,
                                                                BodySink sink);
    // The same, with the body read only once `gate` lets it.
    boost::asio::awaitable<Result<ResponseHead>> send_streaming(Request request, HeadFilter wants_body,
                                                                BodySink sink, BodyGate gate);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The URL with its query, fragment and user information left out, for log lines (queries may carry tokens).
std::string redact_url(std::string_view url);

}  // namespace tarnoki::common::http
