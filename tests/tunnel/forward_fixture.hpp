/*
 * Gives tests two ways from a request to a result they can check. forward runs
 * handle_forwarded_request alone and returns its Response, while run_task runs the whole
 * tunnel_request_task and returns the frames that reached the sink. Both drive their coroutine
 * through run_async under a deadline and build a new client per call, so calls share no client
 * state. The scripted server and the captured log belong to the fixture and last for one test.
 */
#pragma once
// Forwarding against a real HTTP server on loopback: the local service a tunnelled request names.

#include "common/base64.hpp"
#include "common/http/client.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "tunnel/forward.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnoki::parts::orvanta::testing_support {

namespace asio = boost::asio;
using Request = TunnelMessage::Request;
using Response = TunnelMessage::Response;

// The tunnel's own client settings, with the machine's proxy variables left out: loopback is reached directly.
inline common::http::ClientOptions test_client_options() {
    auto options = tunnel_client_options();
    options.proxy = {};
    return options;
}

// The request is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle before the awaitable is run.
inline asio::awaitable<Response> forward_once(asio::any_io_executor executor, Request request) {
    common::http::Client client(executor, test_client_options());
    co_return co_await handle_forwarded_request(client, request);
}

// A reply sink that keeps what it is given, or refuses it as a writer that has ended would.
struct RecordingSink {
    std::shared_ptr<std::vector<std::string>> frames = std::make_shared<std::vector<std::string>>();
    bool refuse = false;
    ReplySink sink() const {
        // frames is shared with the RecordingSink, so the test sees what was pushed, but refuse is
        // copied when sink() is called and must be set before that. The captures live in the
        // lambda and not in the coroutine, so the sink has to outlive the awaitable it returns.
        return [frames = frames, refuse = refuse](OutgoingFrame frame) -> asio::awaitable<Result<void>> {
            if (refuse) co_return common::make_error("channel closed");
            frames->push_back(std::move(frame.text));
            co_return Result<void>();
        };
    }
};

// True once the task has ended.
inline asio::awaitable<bool> run_request_task(asio::any_io_executor executor, ReplySink reply, Request request) {
    ForwardContext context;
    context.client = std::make_shared<common::http::Client>(executor, test_client_options());
    co_await tunnel_request_task(std::move(context), std::move(reply), std::move(request));
    co_return true;
}

class ForwardingTest : public ::testing::Test {
protected:
    // Declared before the server, so it is constructed first and destroyed last, and capturing
    // spans the server's whole life.
    testing::LogCapture log;
    testing::FakeCloud server{testing::FakeCloud::Options{.tls = false}};

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    // `body` as the message carries it: Base64.
    Request request(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                    std::optional<std::string> body = {}, std::string id = "req-1") const {
        Request r{.request_id = std::move(id),
                  .guid = "guid-1",
                  .forward_url = base_url(),
                  .method = std::move(method),
                  .path = std::move(path),
                  .headers = std::move(headers),
                  .body = {},
                  .body_error = {}};
        // No body and an empty body are different inputs: without one the fields stay as
        // initialised above, while an empty string still goes through the decoder.
        if (body) set_body_from_base64(r, *body);
        return r;
    }

    static Response forward(const Request& r, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        return testing::run_async([&r](asio::any_io_executor ex) { return forward_once(ex, r); }, deadline);
    }

    static std::vector<std::string> run_task(const Request& r, const RecordingSink& sink,
                                             std::chrono::seconds deadline = std::chrono::seconds(60)) {
        testing::run_async([&](asio::any_io_executor ex) { return run_request_task(ex, sink.sink(), r); }, deadline);
        return *sink.frames;
    }
};

// Has neither headers nor a body, so comparing with it also proves that nothing of the service's
// answer was passed on.
inline Response error_reply(std::string id, std::uint16_t status) {
    return Response{.request_id = std::move(id), .status = status, .headers = {}, .header_pairs = {}, .body = {}};
}

}  // namespace tarnoki::parts::orvanta::testing_support
