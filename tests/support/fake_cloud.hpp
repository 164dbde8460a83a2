#pragma once
// A stand-in for the cloud's REST API: a real HTTP/1.1 server (TLS or plain) on 127.0.0.1 at a free port, with
// scripted answers per method and path, that records every request exactly as it arrived.

#include "support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::testing {

struct RecordedRequest {
    std::string method;                                       // "POST"
    std::string target;                                       // "/agent/authenticate?x=1", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
    std::string body;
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
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added unless `chunked`
    std::string body;
    std::chrono::milliseconds delay{0};
    Action action = Action::Respond;
    bool chunked = false;  // send the body with chunked transfer encoding
};

class FakeCloud {
public:
    struct Options {
        bool tls = true;
        // Names the server certificate is issued for (the CA is the FakeCloud's own unless `ca` is given).
        std::vector<std::string> certificate_names = {"localhost"};
        std::vector<std::string> certificate_ips = {"127.0.0.1"};
        TestCa* ca = nullptr;
    };

    FakeCloud();
    explicit FakeCloud(Options options);  // listening when constructed; serves on its own thread
    ~FakeCloud();

    std::uint16_t port() const;
    // "https://localhost:<port>" (or "http://..." without TLS).
    std::string base_url() const;
    // The CA certificate a client must trust.
    const std::filesystem::path& ca_file() const;

    // Answers for one method and path (the target without its query). Later calls replace earlier ones.
    // Unscripted requests get 404 with an empty body.
    void on(std::string method, std::string path, ScriptedResponse response);
    void on(std::string method, std::string path, std::function<ScriptedResponse(const RecordedRequest&)> handler);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnoki::testing
