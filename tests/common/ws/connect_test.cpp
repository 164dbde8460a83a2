/*
 * Connects a WebSocket client to test servers in the same process and checks the handshake, the
 * traffic, the loss of the link and the wording of failures. Coroutines talk to the peer and pack
 * what they saw into plain records. The test bodies assert on those records after run_async has
 * returned, because gtest's ASSERT macros use a plain return, which a coroutine may not contain.
 * Servers and fakes belong to the test body or the fixture, so they outlive the coroutines that
 * use them by reference.
 */
#include "common/ws/ws_test_helpers.hpp"

#include "common/http/tls.hpp"
#include "support/fake_pulsar.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::ws::test {
namespace {

using tcp = asio::ip::tcp;
using tarnoki::testing::FakePulsar;
using tarnoki::testing::run_async;

// What talk() brings back: one frame per message sent, in sending order, so an index names its
// question.
struct Exchange {
    std::vector<Frame> frames;
    bool open_after_connect = false;
};

// Sends "hello", a large text and a request for a binary message, and takes the three answers.
asio::awaitable<Result<Exchange>> talk(asio::any_io_executor executor, std::string url, ConnectOptions options,
                                       std::string large) {
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    Exchange exchange;
    // Sampled before any traffic, so it tells the state connect() left behind and not the effect
    // of a later write or read.
    exchange.open_after_connect = ws->is_open();
    // Strictly one question at a time: the next message goes out after the previous answer was
    // taken, so answers cannot be paired with the wrong message.
    for (std::string message : {std::string("hello"), large, std::string("binary")}) {
        if (auto sent = co_await ws->write_text(std::move(message)); !sent) co_return sent.error();
        auto frame = co_await ws->next_frame(kWait);
        // A wait that ran out is recorded as an End frame saying "nothing came". That keeps the
        // vector at three entries and makes the later comparison fail with a readable value.
        exchange.frames.push_back(frame ? std::move(*frame) : Frame{FrameKind::End, "nothing came", 0});
    }
    co_return exchange;
}

// The parameter is whether the server speaks TLS: false runs the case over ws, true over wss.
class EchoOverTransport : public ::testing::TestWithParam<bool> {};

TEST_P(EchoOverTransport, CarriesTextBothWaysWithOnlyTheStandardHandshakeHeaders) {
    WsTestServer server(echo, {.tls = GetParam()});
    // More than 65535 bytes, the most a 16-bit WebSocket length field can state, so this covers
    // messages beyond the short length forms.
    const std::string large(300000, 'x');
    const auto result = run_async([&](asio::any_io_executor executor) {
        // The escaped plus (%2B) and the second parameter are there to show that the target
        // reaches the server unchanged, neither decoded nor encoded again.
        return talk(executor, server.url("/chat/room?token=abc%2B&x=1"), trusting(server), large);
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->open_after_connect);
    ASSERT_EQ(result->frames.size(), 3u);
    EXPECT_EQ(result->frames[0], text("hello"));
    EXPECT_EQ(result->frames[1], text(large));
    // The explicit length 3 matters: the literal begins with a zero byte, so building the string
    // from the bare pointer would give an empty one.
    EXPECT_EQ(result->frames[2], (Frame{FrameKind::Binary, std::string("\x00\x01\xff", 3), 0}));

    const auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/chat/room?token=abc%2B&x=1");
    auto names = handshakes[0].header_names;
    // HTTP header names ignore case and their order carries no meaning here, so both are
    // normalised first. The comparison is then exact: one additional header, such as a user agent,
    // fails the test.
    for (auto& name : names) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"}));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EchoOverTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WssConnections, ShareOneTrustStoreReadOnce) {
    WsTestServer server(echo, {.tls = true});
    // The counter may already stand above zero from earlier tests in this process, so the test
    // compares a difference. Three connections with freshly made options must add 1; a store read
    // per connection would add 3.
    const auto loads = http::trust_store_loads();
    for (int i = 0; i < 3; ++i) {
        const auto result = run_async([&](asio::any_io_executor executor) {
            return talk(executor, server.url("/a"), trusting(server), "x");
        });
        ASSERT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(http::trust_store_loads() - loads, 1u);  // the server's CA file is new to this process
}

// The publish/subscribe stand-in: the client's frames reach it and its frames and pongs reach the client.
struct PulsarSession {
    // Expected to hold the service's text first and the pong second; a wait that ran out adds
    // nothing, so the size check catches it.
    std::vector<Frame> frames;
    Result<void> ping_while_held;
    std::optional<Frame> after_unanswered_ping;
    Frame after_drop;
    Result<void> write_after_drop;
};

asio::awaitable<Result<PulsarSession>> consume(asio::any_io_executor executor, FakePulsar& pulsar) {
    ConnectOptions options;
    options.extra_ca_file = pulsar.ca_file();
    auto url = pulsar.base_url() + "/ws/v2/consumer/persistent/velkora/agents/cc-1/sub?token=s3cret";
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    // A plain call, not awaited, so the coroutine does not yield here. The id is needed to steer
    // this one connection from the service's side.
    const auto id = pulsar.wait_for_connection("/ws/v2/consumer/", kWait);
    if (!id) co_return make_error("the service saw no connection");

    PulsarSession session;
    pulsar.send_raw_text(*id, R"({"messageId":"m-1","payload":"e30="})");
    if (auto frame = co_await ws->next_frame(kWait)) session.frames.push_back(std::move(*frame));
    if (auto sent = co_await ws->write_text(R"({"messageId":"m-1"})"); !sent) co_return sent.error();
    // The acknowledgement went out before this ping on the same ordered stream, so the pong also
    // shows that the service has read past the acknowledgement.
    if (auto pinged = co_await ws->ping(); !pinged) co_return pinged.error();
    if (auto frame = co_await ws->next_frame(kWait)) session.frames.push_back(std::move(*frame));

    // Pongs must be switched off before the ping is sent. The ping itself is still expected to
    // succeed, since its result covers sending and not the answer; the 500 ms wait then has to end
    // empty.
    pulsar.set_answer_pings(*id, false);
    session.ping_while_held = co_await ws->ping();
    session.after_unanswered_ping = co_await ws->next_frame(500ms);

    pulsar.drop(*id);
    auto end = co_await ws->next_frame(kWait);
    session.after_drop = end ? *end : Frame{};
    // Written after the wait for the end of the stream, so the refusal is tested on a link whose
    // loss the client has had the chance to notice.
    session.write_after_drop = co_await ws->write_text("late");
    co_return session;
}

TEST(PulsarConsumer, FramesAcknowledgementsAndPongsFlowUntilTheServiceDropsTheLink) {
    FakePulsar pulsar;
    const auto result = run_async([&](asio::any_io_executor executor) { return consume(executor, pulsar); });
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->frames.size(), 2u);
    EXPECT_EQ(result->frames[0], text(R"({"messageId":"m-1","payload":"e30="})"));
    EXPECT_EQ(result->frames[1], (Frame{FrameKind::Pong, "", 0}));
    // With a wait of 0 ms this just looks at the present state. The dropped connection is still
    // listed by connections(), which is how its acknowledged ids can be read below.
    const auto id = pulsar.wait_for_connection("/ws/v2/consumer/", 0ms);
    EXPECT_FALSE(id.has_value());  // dropped by now
    ASSERT_EQ(pulsar.connections().size(), 1u);
    EXPECT_EQ(pulsar.acknowledged_ids(pulsar.connections()[0].id), std::vector<std::string>{"m-1"});

    EXPECT_TRUE(result->ping_while_held);
    EXPECT_EQ(result->after_unanswered_ping, std::nullopt);
    EXPECT_EQ(result->after_drop.kind, FrameKind::End);
    EXPECT_FALSE(result->after_drop.data.empty());
    EXPECT_FALSE(result->write_after_drop);
}

// Failed attempts: each case sets up its peer, and the error must say why without leaking the URL's query.
enum class Peer { Refused, UntrustedCa, WrongName, WrongAddress, Declined, Silent, SilentTls, BadScheme, BadUrl };

struct FailureCase {
    const char* name;
    Peer peer;
    std::string expected;  // part of the error text
};

// gtest finds this by its name and argument types and prints the case's short name instead of the
// raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Builds the peer a case needs and keeps it in an optional member, because it has to go on running
// after arrange() has returned its URL.
class ConnectFailure : public ::testing::TestWithParam<FailureCase> {
protected:
    // The URL (with a secret query) and options that meet the case's peer.
    std::pair<std::string, ConnectOptions> arrange(Peer peer) {
        const std::string query = "/topic?token=SECRET-TOKEN";
        ConnectOptions options;
        switch (peer) {
        case Peer::Refused: {
            // Port 0 lets the system pick a free port. Closing the acceptor leaves that port
            // without a listener, so connecting to it is refused.
            tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            const auto port = closed.local_endpoint().port();
            closed.close();
            return {"ws://127.0.0.1:" + std::to_string(port) + query, options};
        }
        case Peer::UntrustedCa:
            server_.emplace(echo, WsTestServer::Options{.tls = true});
            // The client is given a CA that did not issue the server's certificate, so the chain
            // check has to fail.
            options.extra_ca_file = other_ca_.ca_file();
            return {server_->url(query), options};
        case Peer::WrongName:
        case Peer::WrongAddress:
            server_.emplace(echo, WsTestServer::Options{.tls = true, .certificate_names = {"elsewhere.example"},
                                                        .certificate_ips = {"127.0.0.2"}});
            options.extra_ca_file = server_->ca_file();
            if (peer == Peer::WrongName) return {server_->url(query), options};
            return {"wss://127.0.0.1:" + std::to_string(server_->port()) + query, options};
        case Peer::Declined:
            pulsar_.emplace(FakePulsar::Options{.tls = false});
            pulsar_->refuse("/topic", 403);
            return {pulsar_->base_url() + query, options};
        case Peer::Silent:
        case Peer::SilentTls:
            // Connections complete in the kernel's backlog but nobody ever answers.
            mute_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            // Kept short because both silent cases have to sit through it: plain ws waits for the
            // upgrade response, wss already for the TLS handshake.
            options.connect_timeout = 300ms;
            return {std::string(peer == Peer::Silent ? "ws" : "wss") + "://localhost:" +
                        std::to_string(mute_->local_endpoint().port()) + query,
                    options};
        case Peer::BadScheme: return {"https://localhost:1" + query, options};
        case Peer::BadUrl: return {"wss://bad host" + query, options};
        }
        // Each Peer value returns inside the switch; this line just gives the function an ending
        // after it.
        return {};
    }

    // Declared before mute_, so it is destroyed after it: an acceptor must not outlive its
    // io_context.
    asio::io_context io_;
    tarnoki::testing::TestCa other_ca_;
    std::optional<WsTestServer> server_;
    std::optional<FakePulsar> pulsar_;
    std::optional<tcp::acceptor> mute_;
};

asio::awaitable<Result<bool>> attempt(asio::any_io_executor executor, std::string url, ConnectOptions options) {
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    co_return ws->is_open();
}

TEST_P(ConnectFailure, IsAShortReasonWithoutTheQuery) {
    const auto& c = GetParam();
    auto [url, options] = arrange(c.peer);
    const auto result = run_async([&](asio::any_io_executor executor) { return attempt(executor, url, options); },
                                  std::chrono::seconds(20));
    // Has to stop the test here, since error() is read next and a connection that succeeded has
    // none.
    ASSERT_FALSE(result);
    const auto& message = result.error().message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Two searches, one for the secret value and one for the parameter's name, so a message that
    // masks the value but still quotes the query fails too.
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("token"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailure,
    ::testing::Values(FailureCase{"Refused", Peer::Refused, "connection refused"},
                      FailureCase{"UntrustedCa", Peer::UntrustedCa, "certificate verify failed"},
                      FailureCase{"WrongName", Peer::WrongName, "certificate verify failed: Hostname mismatch"},
                      FailureCase{"WrongAddress", Peer::WrongAddress, "certificate verify failed"},
                      FailureCase{"Declined", Peer::Declined, "websocket handshake refused with status 403"},
                      FailureCase{"Silent", Peer::Silent, "timed out"},
                      FailureCase{"SilentTls", Peer::SilentTls, "timed out"},
                      FailureCase{"BadScheme", Peer::BadScheme, "unsupported URL scheme"},
                      FailureCase{"BadUrl", Peer::BadUrl, "invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmptyHandle, EndsAndRefusesWrites) {
    const auto result = run_async([](asio::any_io_executor) -> asio::awaitable<std::pair<Frame, bool>> {
        WebSocket ws;
        auto frame = co_await ws.next_frame(0ms);
        auto sent = co_await ws.write_text("x");
        // A missing frame becomes a Text frame, which the End check rejects. An empty handle must
        // therefore report End even with a wait of 0 ms, not a timeout.
        co_return std::pair{frame.value_or(Frame{FrameKind::Text, "", 0}), sent.has_value()};
    });
    EXPECT_EQ(result.first.kind, FrameKind::End);
    EXPECT_FALSE(result.second);
}

}  // namespace
}  // namespace tarnoki::common::ws::test
