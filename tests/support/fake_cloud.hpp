#pragma once
// A stand-in for the cloud's REST API: a real HTTP/1.1 server (TLS or plain) on 127.0.0.1 at a free port, with
// scripted answers per method and path, that records every request exactly as it arrived.

#include "support/test_ca.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnoki::testing {

struct RecordedRequest {
    std::string method;                                       // "POST"
    std::string target;                                       // "/agent/authenticate?x=1", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
    std::string body;                                         // decoded when it came chunked
    std::uint64_t connection = 0;                             // 1 for the first connection accepted, and so on
    // First value of a header, matched without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct ScriptedResponse {
    enum class Action {
        Respond,  // answer after `delay`
        Stall,    // read the request and never answer (the connection stays open)
        Close,    // close the connection without answering
    };
    unsigned status = 200;
    // Sent in this order, as written; Content-Length (or, with `chunked`, Transfer-Encoding) is added unless given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    Action action = Action::Respond;
    bool chunked = false;  // send the body with chunked transfer encoding
    std::size_t chunk_size = 0;                 // with `chunked`: bytes per chunk; 0 sends the body as one chunk
    std::chrono::milliseconds chunk_delay{0};  // with `chunked`: pause before each chunk after the first
};

class FakeCloud {
public:
    struct Options {
        bool tls = true;
        // Names the server certificate is issued for (the CA is the FakeCloud's own unless `ca` is given).
        std::vector<std::string> certificate_names = {"localhost"};
        std::vector<std::string> certificate_ips = {"127.0.0.1"};
        TestCa* ca = nullptr;
        // Where it listens, and the name base_url() uses (the port is left out when it is the default).
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        std::string host_name = "localhost";
    };

    FakeCloud();
    explicit FakeCloud(Options options);  // listening when constructed; serves on its own thread
    // Closes every connection (stalled ones too) and stops the server thread.
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;
    // "https://localhost:<port>" (or "http://..." without TLS).
    std::string base_url() const;
    // base_url() followed by `target` ("/agent/authenticate").
    std::string url(std::string_view target) const;
    // The CA certificate a client must trust; empty without TLS.
    const std::filesystem::path& ca_file() const;

    // Answers for one method and path (the target without its query). Later calls replace earlier ones.
    // Unscripted requests get 404 with an empty body. A handler runs on the server thread; what it throws is
    // answered with 500 and the exception's text.
    void on(std::string method, std::string path, ScriptedResponse response);
    void on(std::string method, std::string path, std::function<ScriptedResponse(const RecordedRequest&)> handler);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // Waits until at least `count` requests have arrived; false when `timeout` passes first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Connections accepted so far, and how many of them are open now.
    std::uint64_t connections_accepted() const;
    std::size_t open_connections() const;
    // Waits until at most `count` connections are open; false when `timeout` passes first.
    bool wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const;
    // TLS handshakes completed, and how many of them resumed an earlier session instead of a full handshake.
    std::uint64_t tls_handshakes() const;
    std::uint64_t resumed_handshakes() const;
    // Closes, without a word, every connection that waits for its next request (as servers do to idle
    // keep-alive connections); returns how many it closed.
    std::size_t close_idle_connections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnoki::testing
