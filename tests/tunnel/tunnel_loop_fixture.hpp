/*
 * Runs the real tunnel task on a background runtime while the test thread plays the outside world
 * through the fakes. The constructor points a TunnelContext at them, a test may then adjust it,
 * and start() hands a copy to the task. After that, wait_connected() records the ids of the
 * current consumer and producer connections, which tests use to send messages, close a side or
 * count frames. Progress is observed by polling the fakes and the log, so wait for a condition
 * before checking its results.
 */
#pragma once
// The agent's tunnel against the fake cloud, the fake publish/subscribe service and a local HTTP service.

#include "api/cloud_fixture.hpp"
#include "common/base64.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_pulsar.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/tunnel_task.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>

namespace tarnoki::parts::orvanta::testing_support {

using namespace std::chrono_literals;
using testing::BackgroundRuntime;
using testing::eventually;
using testing::FakeCloud;
using testing::FakePulsar;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Json = nlohmann::json;

// An upper limit, not a pause. It leaves room for the reconnect waits, which reach 1 + 2 + 4 = 7
// seconds in one test.
inline constexpr auto kWait = std::chrono::seconds(30);
// Space, slash, plus and equals sign all have to be percent-encoded in a query.
inline constexpr const char* kConsumerToken = "consumer token/+=";
// Unencoded, the & would start a new query parameter and cut the token short.
inline constexpr const char* kProducerToken = "producer&token";

inline std::string authorized_body() {
    return Json{{"commandAndControlChannel", {{"channel", "persistent://velkora/agents/cc-1"}, {"token", "cc"}}},
                {"orvantaTunnel", {{"consumerToken", kConsumerToken}, {"producerToken", kProducerToken}}}}
        .dump();
}

// The agent against the fake cloud, the fake publish/subscribe service and a local HTTP service.
class TunnelLoopTest : public testing::CloudFixture {
protected:
    explicit TunnelLoopTest(FakePulsar::Options pulsar_options = {}) : pulsar(std::move(pulsar_options)) {
        cloud.on("POST", "/agent/authenticate", ScriptedResponse{.status = 200, .body = authorized_body()});
        tunnel.cloud = context;
        tunnel.consumer_base_url = pulsar.base_url();
        tunnel.producer_base_url = pulsar.base_url();
        tunnel.websocket = tunnel_websocket_options();
        tunnel.websocket.extra_ca_file = pulsar.ca_file();
        tunnel.forward_client = tunnel_client_options();
        tunnel.forward_client.proxy = {};
        // Short, so that several rounds of waiting fit into a test.
        tunnel.timings.autonomous_pause = 100ms;
    }

    void start(cc::ConnectionMode initial = cc::ConnectionMode::Online) {
        mode = cc::make_connection_mode();
        set_mode(initial);
        // The mode is set before the task exists, so its first look sees the initial value. The
        // context is copied here, and later changes to tunnel do not reach the task.
        runtime.spawn(orvanta_tunnel_task(mode, std::make_shared<const TunnelContext>(tunnel)));
    }
    // The task shares this lock, so it is tried repeatedly instead of held. A failed assertion
    // leaves only this helper, not the calling test.
    void set_mode(cc::ConnectionMode value) {
        ASSERT_TRUE(eventually([&] {
            auto guard = mode->try_lock();
            if (guard) **guard = value;
            return guard.has_value();
        }));
    }
    // The number of websocket connections whose target starts with `prefix`.
    std::size_t connections_to(std::string_view prefix) const {
        const auto all = pulsar.connections();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) {
            return std::string_view(c.target).starts_with(prefix);
        }));
    }
    // Waits for both sides of the n-th connection (1 for the first).
    void wait_connected(std::size_t n = 1) {
        // The consumer connects first, so the n-th upstream connection implies its consumer.
        // Closed and refused connections count as well, hence the final wait for the log line.
        ASSERT_TRUE(eventually([&] { return connections_to("/orvanta-upstream") >= n; }, kWait));
        consumer = pulsar.wait_for_connection("/orvanta-requests-", kWait).value();
        producer = pulsar.wait_for_connection("/orvanta-upstream", kWait).value();
        ASSERT_TRUE(eventually([&] { return log.logged("INFO: Orvanta tunnel connected", n); }, kWait));
    }

    std::string request_message(std::string_view id, std::string_view method, std::string_view path,
                                std::optional<std::string> body = std::nullopt) const {
        // The base ends in a slash and the paths start with one, so joining them must not double
        // it.
        Json request = {{"type", "request"}, {"request_id", id}, {"guid", "g-1"}, {"forward_url", local.base_url() + "/"},
                        {"method", method}, {"path", path}, {"headers", {{"X-Test", "1"}}}};
        if (body) request["body"] = common::base64_encode(*body);
        return request.dump();
    }
    // The replies published so far, by request id.
    std::map<std::string, Json> replies() const {
        std::map<std::string, Json> out;
        for (const auto& payload : pulsar.published_payloads("/orvanta-upstream")) {
            const Json reply = Json::parse(payload);
            // A second reply with the same id replaces the first, so the size counts distinct
            // requests.
            out[reply.at("request_id").get<std::string>()] = reply;
        }
        return out;
    }
    static std::string body_of(const Json& reply) {
        // A null body and an empty one look alike here; check is_null() where it matters.
        return reply.at("body").is_null() ? std::string() : common::base64_decode(reply.at("body").get<std::string>()).value();
    }

    FakePulsar pulsar;
    FakeCloud local{FakeCloud::Options{.tls = false}};
    TunnelContext tunnel;
    cc::SharedConnectionMode mode;
    // Connection ids count from 1, so connection n is at index n - 1 of connections(); 0 means not
    // connected yet.
    int consumer = 0;
    int producer = 0;
    // Declared last and so destroyed first, while the fakes still exist.
    BackgroundRuntime runtime{4};
};

}  // namespace tarnoki::parts::orvanta::testing_support
