#pragma once
// A websocket server for the client's tests: real sockets on 127.0.0.1, plain or TLS, each accepted connection
// played by a script (a coroutine) on the server's own thread.

#include "support/test_ca.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::testing {

// The server's side of one connection, used by its script only (on the server thread).
class ServerSide {
public:
    virtual ~ServerSide() = default;

    // The next message; nullopt once the connection has ended (`end` then says why). Pings are answered meanwhile.
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
    virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
    virtual boost::asio::awaitable<bool> send_ping(std::string payload) = 0;
    // The closing handshake: sends the close frame and waits for the client's.
    virtual boost::asio::awaitable<bool> send_close(std::uint16_t code, std::string reason) = 0;
    // Waits, reading nothing (so pings go unanswered), until the server stops.
    virtual boost::asio::awaitable<void> hold() = 0;
    // The next message, taken at about `bytes_per_second` as a slow link would; its size, or nullopt as read().
    virtual boost::asio::awaitable<std::optional<std::size_t>> read_slowly(std::size_t bytes_per_second) = 0;

    boost::system::error_code end;
    std::vector<std::string> pongs;  // payloads of the pongs read so far
    // Reports something to the test thread (see WsTestServer::notes).
    std::function<void(std::string)> note;
};

class WsTestServer {
public:
    using Script = std::function<boost::asio::awaitable<void>(ServerSide&)>;

    struct Options {
        bool tls = false;
        std::vector<std::string> certificate_names = {"localhost"};
        std::vector<std::string> certificate_ips = {"127.0.0.1"};
    };

    struct Handshake {
        std::string target;
        std::vector<std::string> header_names;  // in wire order, as sent
    };

    WsTestServer(Script script, Options options);
    explicit WsTestServer(Script script);
    ~WsTestServer();  // ends every connection and the server thread
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t port() const;
    // "ws://localhost:<port><target>" (or "wss://...").
    std::string url(std::string_view target = "/") const;
    const std::filesystem::path& ca_file() const;  // empty without TLS

    std::vector<Handshake> handshakes() const;
    std::vector<std::string> notes() const;
    bool wait_for_note(std::string_view note, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnoki::testing
