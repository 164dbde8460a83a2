#pragma once
// A bare TCP (or TLS) server on 127.0.0.1 whose connections are handled one at a time by a test's script, for
// answers a well-behaved server never gives: malformed, interim, close-delimited, or for playing a proxy.

#include "support/test_ca.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tarnoki::testing {

class RawServer;

class RawPeer {
public:
    // The next request head, up to and including its empty line; empty when the client closed first.
    std::string read_head();
    void send(std::string_view bytes);

private:
    friend class RawServer;
    RawPeer(int fd, SSL* ssl, RawServer& server) : fd_(fd), ssl_(ssl), server_(server) {}
    int fd_;
    SSL* ssl_;
    RawServer& server_;
    std::string pending_;
};

class RawServer {
public:
    using Script = std::function<void(RawPeer&)>;
    // With `tls`, the certificate is for 127.0.0.1 and localhost, from `ca`.
    explicit RawServer(Script script, TestCa* ca = nullptr);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS) followed by `target`.
    std::string url(std::string_view target) const;
    // Every request head the scripts read, in order.
    std::vector<std::string> heads() const;
    int connections() const { return connections_; }

private:
    friend class RawPeer;
    void serve();

    Script script_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> current_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace tarnoki::testing
