#include "support/fake_pulsar.hpp"

#include "common/base64.hpp"
#include "support/run_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnoki::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWait = 10s;     // for what must happen
// A 17 MiB message is encoded, masked and parsed under the sanitizers, maybe on a busy machine.
constexpr std::chrono::milliseconds kBigWait = 60s;
// A check that something does not happen has to sit out this whole time when it passes, so it is
// kept short.
constexpr std::chrono::milliseconds kQuiet = 300ms;  // for what must not happen

constexpr std::string_view kConsumerTarget =
    "/persistent/velkora/agents/cc-123/AbCdEfGhIj?subscriptionType=Key_Shared&receiverQueueSize=50&token=T";
// A leading part of kConsumerTarget that stops before the last path segment, so waits and refusals
// by prefix are tested with something shorter than the full path.
constexpr std::string_view kConsumerPrefix = "/persistent/velkora/agents/cc-123/";

// Polls `done` about every 5 ms, suspending in between so the client's reader can run on the same
// executor. The condition is tested before the deadline, so one that already holds returns true at
// once, even with a limit of zero.
template <class Pred>
asio::awaitable<bool> eventually(Pred done, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// A bare websocket client, over TLS that checks the fake's certificate for "localhost" or over plain TCP. Once
// connected, one reader collects the frames and counts the pongs until the connection ends.
template <bool Tls>
class Client : public std::enable_shared_from_this<Client<Tls>> {
public:
    using Ws = std::conditional_t<Tls, websocket::stream<asio::ssl::stream<tcp::socket>>, websocket::stream<tcp::socket>>;
    // With a TCP or TLS failure `status` stays 0, since no HTTP answer was read. A refused upgrade
    // sets both members, for example upgrade_declined with 401.
    struct Handshake {
        error_code error;
        unsigned status = 0;
    };

    // Takes only the port and the CA from `fake` and keeps no reference to it, so a client may
    // outlive the fake. The CA is loaded into the context before the stream is built from it.
    Client(asio::any_io_executor executor, const FakePulsar& fake)
        : port_(fake.port()), context_(asio::ssl::context::tls_client) {
        if constexpr (Tls) {
            context_.load_verify_file(fake.ca_file().string());
            ws_.emplace(executor, context_);
        } else {
            ws_.emplace(executor);
        }
    }

    // Goes through TCP, TLS if used, and the websocket upgrade, returning at the first step that
    // fails. as_tuple turns I/O errors into values, so a test can inspect them instead of catching
    // exceptions.
    asio::awaitable<Handshake> connect(std::string target) {
        auto [connected] = co_await beast::get_lowest_layer(*ws_).async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), asio::as_tuple(asio::use_awaitable));
        if (connected) co_return Handshake{connected};
        if constexpr (Tls) {
            auto& tls = ws_->next_layer();
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
            if (SSL_set_tlsext_host_name(tls.native_handle(), "localhost") != 1) throw std::runtime_error("SNI");
            auto [secured] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (secured) co_return Handshake{secured};
        }
        // Passed in so that the HTTP status can still be read when the server declines the
        // upgrade.
        websocket::response_type response;
        auto [upgraded] = co_await ws_->async_handshake(response, "localhost:" + std::to_string(port_), target,
                                                        asio::as_tuple(asio::use_awaitable));
        // Without an upgrade no reader exists, and reading_ stays false so that finish() does not
        // wait for one.
        if (!upgraded) start_reading();
        co_return Handshake{upgraded, response.result_int()};
    }

    // `text` is taken by value so that the bytes live in the coroutine frame until the write
    // completes.
    asio::awaitable<error_code> send(std::string text) {
        ws_->text(true);
        auto [ec, size] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    // Completes once the ping is written. The pong is counted separately, by the control callback,
    // while the reader is reading.
    asio::awaitable<error_code> ping() {
        auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // The next frame received; nullopt when none comes within `limit`.
    asio::awaitable<std::optional<std::string>> next_frame(std::chrono::milliseconds limit = kWait) {
        // A frame that comes after the limit stays queued and is returned by the next call, so a
        // timeout loses nothing.
        const bool arrived = co_await eventually([this] { return !frames_.empty(); }, limit);
        if (!arrived) co_return std::nullopt;
        std::string frame = std::move(frames_.front());
        frames_.pop_front();
        co_return frame;
    }
    // `count` is the total since the connection was made, not since the last call: after one pong
    // has been seen, waiting for the next means passing 2.
    asio::awaitable<bool> wait_for_pongs(int count, std::chrono::milliseconds limit) {
        co_return co_await eventually([this, count] { return pongs_ >= count; }, limit);
    }
    // How the reader ended; nullopt while it still reads after `limit`.
    asio::awaitable<std::optional<error_code>> wait_for_end(std::chrono::milliseconds limit = kWait) {
        // The result can be dropped because end_ says the same: it is still empty if the limit
        // passed first.
        co_await eventually([this] { return end_.has_value(); }, limit);
        co_return end_;
    }
    // Closes the socket and waits for the reader to stop.
    asio::awaitable<void> finish() {
        error_code ignored;
        // Closing the socket makes the pending read complete with an error, which is what ends the
        // reader. No websocket close frame is sent.
        beast::get_lowest_layer(*ws_).close(ignored);
        // If the reader was never started, end_ would never be set and this would wait for the
        // full limit.
        if (reading_) co_await wait_for_end();
    }

private:
    void start_reading() {
        reading_ = true;
        // Beast calls this only from within a read operation, so pongs go unnoticed unless a read
        // is in progress. It captures a bare `this`, which is enough because the reader keeps the
        // client alive.
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
        // Holds a shared_ptr to the client, so the stream and the queue outlive a pending read
        // even if the test has let go of its own pointer. This requires the client to be owned by
        // a shared_ptr already.
        auto reader = [self = this->shared_from_this()]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            for (;;) {
                auto [ec, size] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    // Set after the last frame has been queued, so whoever sees the end can also
                    // find the frames that came before it. A normal close arrives here as an error
                    // code too.
                    self->end_ = ec;
                    co_return;
                }
                self->frames_.push_back(beast::buffers_to_string(buffer.data()));
                // Without this the next message would be appended to the one just queued.
                buffer.consume(size);
            }
        };
        // Read errors are handled as values inside the loop, so an exception that gets here is
        // unexpected and must fail the test rather than vanish.
        asio::co_spawn(ws_->get_executor(), std::move(reader), [](std::exception_ptr failure) {
            if (failure) ADD_FAILURE() << "the client's reader threw";
        });
    }

    std::uint16_t port_;
    // Declared before ws_, so it is constructed earlier and destroyed later than the TLS stream
    // that uses it.
    asio::ssl::context context_;
    // Optional because the stream can be built only in the constructor's body, after the CA is
    // loaded and with arguments that depend on Tls.
    std::optional<Ws> ws_;
    bool reading_ = false;
    // The queue, the pong count and end_ are shared by the reader and the waiting methods without
    // a lock, so the executor must not run these in parallel.
    std::deque<std::string> frames_;
    int pongs_ = 0;
    std::optional<error_code> end_;
};

// Creates the client through make_shared, which start_reading() depends on: shared_from_this()
// throws for an object no shared_ptr owns.
template <bool Tls>
std::shared_ptr<Client<Tls>> client_of(asio::any_io_executor executor, const FakePulsar& fake) {
    return std::make_shared<Client<Tls>>(std::move(executor), fake);
}

// A missing frame becomes JSON null and malformed text becomes a discarded value, without a throw
// here. Calling value() on either does throw, as neither is an object.
Json parse(const std::optional<std::string>& frame) {
    return frame ? Json::parse(*frame, nullptr, false) : Json();
}

// Failures come back as marker strings rather than exceptions. Two undecodable texts therefore
// compare equal, which makes a check that two ids differ fail as well.
std::string decoded(const Json& text) {
    if (!text.is_string()) return "<not a string>";
    auto bytes = common::base64_decode(text.get<std::string>());
    return bytes ? *bytes : "<not Base64>";
}

// ---------------------------------------------------------------------------------------------------------------

class FakePulsarConsumer : public ::testing::TestWithParam<bool> {};

// A template because the stream type depends on Tls at compile time; the parameterized test below
// picks the instance at run time.
template <bool Tls>
void consume_and_acknowledge() {
    FakePulsar fake(FakePulsar::Options{.tls = Tls});
    EXPECT_EQ(fake.base_url(), (Tls ? "wss://localhost:" : "ws://localhost:") + std::to_string(fake.port()));
    EXPECT_EQ(fake.ca_file().empty(), !Tls);

    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto client = client_of<Tls>(executor, fake);
        const auto handshake = co_await client->connect(std::string(kConsumerTarget));
        EXPECT_FALSE(handshake.error) << handshake.error.message();
        EXPECT_EQ(handshake.status, 101u);
        // The client's handshake may finish before the fake's thread has marked the connection
        // open, so the id is waited for rather than read from connections().
        const auto id = fake.wait_for_connection(kConsumerPrefix, kWait);
        EXPECT_TRUE(id);
        // The checks are EXPECT_ macros followed by co_return, because the ASSERT_ macros use a
        // plain return, which a coroutine does not allow.
        if (handshake.error || !id) co_return false;
        const auto connections = fake.connections();
        EXPECT_EQ(connections.size(), 1u);
        EXPECT_TRUE(connections.size() == 1 && connections[0].id == *id && connections[0].target == kConsumerTarget &&
                    connections[0].open);

        // The length is needed because the text starts with a zero byte: without it the string
        // would be empty. It counts \0, \xff, the 8 characters of {"op":1} and the newline, 11 in
        // all.
        const std::string bytes("\0\xff{\"op\":1}\n", 11);
        const std::map<std::string, std::string> properties = {{"kind", "command"}, {"ticket", "t-1"}};
        const std::string first_id = fake.send_message(*id, bytes, properties);
        // The opposite of the first message: an empty payload and no properties, but a key, a
        // redelivery count and a fixed publish time.
        const std::string second_id = fake.send_message(
            *id, PushedMessage{.payload = "", .key = "k-1", .redelivery_count = 2,
                               .publish_time = "2024-01-02 03:04:05.678"});
        fake.send_raw_text(*id, "{not json");

        const Json first = parse(co_await client->next_frame());
        EXPECT_EQ(first.value("messageId", ""), first_id);
        EXPECT_EQ(decoded(first.value("payload", Json())), bytes);
        EXPECT_EQ(first.value("properties", Json()), Json(properties));
        EXPECT_TRUE(std::regex_match(first.value("publishTime", ""),
                                     std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
            << first.dump();
        // The default of -1 tells a missing field from a real 0.
        EXPECT_EQ(first.value("redeliveryCount", -1), 0);
        EXPECT_FALSE(first.contains("key"));

        const Json second = parse(co_await client->next_frame());
        EXPECT_NE(second_id, first_id);
        EXPECT_EQ(second.value("messageId", ""), second_id);
        // An empty payload must still be sent, as an empty string. The default is null, so a
        // missing field would fail here.
        EXPECT_EQ(second.value("payload", Json()), "");
        EXPECT_EQ(second.value("properties", Json()), Json::object());
        EXPECT_EQ(second.value("publishTime", ""), "2024-01-02 03:04:05.678");
        EXPECT_EQ(second.value("redeliveryCount", -1), 2);
        EXPECT_EQ(second.value("key", ""), "k-1");
        EXPECT_EQ(co_await client->next_frame(), std::optional<std::string>("{not json"));

        // Only the first and the last are acknowledgements.
        const std::vector<std::string> sent = {
            Json{{"messageId", first_id}}.dump(),
            Json{{"type", "negativeAcknowledge"}, {"messageId", second_id}}.dump(),
            "not json at all",
            Json{{"ack", true}, {"messageId", second_id}}.dump(),
        };
        for (const auto& text : sent) EXPECT_FALSE(co_await client->send(text));
        // Waiting for the last text is enough: frames on one connection arrive in order, so the
        // three before it have been recorded by then.
        EXPECT_TRUE(fake.wait_for_ack(*id, second_id, kWait));
        // Had the negative acknowledgement been counted, second_id would be listed twice.
        EXPECT_EQ(fake.acknowledged_ids(*id), (std::vector<std::string>{first_id, second_id}));
        EXPECT_EQ(fake.received_texts(*id), sent);

        co_await client->finish();
        co_return true;
    });
}

TEST_P(FakePulsarConsumer, PushesMessageFramesAndRecordsAcknowledgements) {
    if (GetParam()) consume_and_acknowledge<true>();
    else consume_and_acknowledge<false>();
}

INSTANTIATE_TEST_SUITE_P(TlsAndPlain, FakePulsarConsumer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(FakePulsar, AnswersEachPublishedMessageWithAReceiptCarryingItsContext) {
    FakePulsar fake;
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto client = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await client->connect("/orvanta-upstream?token=T")).error);
        // The explicit length of 3 keeps the zero byte in the middle and the byte after it.
        const std::string binary("\x01\x00\xfe", 3);
        // Braced lists stay out of co_await expressions: g++ 12 cannot keep their arrays in the coroutine frame.
        const std::vector<std::string> messages = {
            Json{{"payload", common::base64_encode("first")}, {"properties", {{"a", "b"}}}, {"context", "c-1"}}.dump(),
            Json{{"payload", common::base64_encode(binary)}, {"context", "c-2"}}.dump(),
            Json{{"payload", "not*base64"}, {"context", "c-3"}}.dump(),
            // Above Beast's default message limit of 16 MB, as a tunnel's big reply is.
            Json{{"payload", common::base64_encode(std::string(17u << 20, 'x'))}, {"context", "c-4"}}.dump(),
        };
        // Everything is sent before any receipt is read; the receipts are then expected in sending
        // order, matched by their context.
        for (const auto& message : messages) EXPECT_FALSE(co_await client->send(message));

        const Json first = parse(co_await client->next_frame(kBigWait));
        const Json second = parse(co_await client->next_frame(kBigWait));
        const Json refused = parse(co_await client->next_frame(kBigWait));
        const Json big = parse(co_await client->next_frame(kBigWait));
        EXPECT_EQ(first.value("result", ""), "ok");
        EXPECT_EQ(first.value("context", ""), "c-1");
        EXPECT_EQ(second.value("result", ""), "ok");
        EXPECT_EQ(second.value("context", ""), "c-2");
        // Compares the decoded ids, and the next check rules out that they failed to decode.
        EXPECT_NE(decoded(first.value("messageId", Json())), decoded(second.value("messageId", Json())));
        EXPECT_NE(decoded(first.value("messageId", Json())), "<not Base64>");
        // Defaults to "ok" so that a receipt without a result fails this check.
        EXPECT_NE(refused.value("result", "ok"), "ok");
        EXPECT_EQ(refused.value("context", ""), "c-3");

        EXPECT_EQ(big.value("result", ""), "ok");
        EXPECT_EQ(big.value("context", ""), "c-4");

        // Three, not four: the message whose payload is not Base64 gets a receipt but is not
        // recorded as published. The big payload is 17 * 1048576 = 17825792 bytes, and its JSON
        // frame is larger still because of Base64.
        EXPECT_EQ(fake.wait_for_published("/orvanta-upstream", 3, kBigWait), 3u);
        EXPECT_EQ(fake.published_payloads("/orvanta-upstream"),
                  (std::vector<std::string>{"first", binary, std::string(17u << 20, 'x')}));
        EXPECT_TRUE(fake.published_payloads("/orvanta-requests").empty());
        const auto id = fake.wait_for_connection("/orvanta-upstream", kWait);
        // Published messages carry a payload, so they must not be taken for acknowledgements.
        EXPECT_TRUE(id && fake.acknowledged_ids(*id).empty());
        co_await client->finish();
        co_return true;
    }, kBigWait * 2);
}

TEST(FakePulsar, StopsAnsweringPingsWhileHoldingAndAnswersThemAfterwards) {
    FakePulsar fake;
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto client = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await client->connect(std::string(kConsumerTarget))).error);
        const auto id = fake.wait_for_connection(kConsumerPrefix, kWait);
        EXPECT_TRUE(id);
        if (!id) co_return false;

        EXPECT_FALSE(co_await client->ping());
        // Shows that pings are answered to begin with, so the silence below can be put down to the
        // hold.
        EXPECT_TRUE(co_await client->wait_for_pongs(1, kWait));

        fake.set_answer_pings(*id, false);
        // The write succeeds although the fake reads nothing, because so short a frame fits in the
        // socket buffers.
        EXPECT_FALSE(co_await client->send("while held"));
        EXPECT_FALSE(co_await client->ping());
        EXPECT_FALSE(co_await client->wait_for_pongs(2, kQuiet));
        EXPECT_TRUE(fake.received_texts(*id).empty());
        // Only reading stops: messages still go out.
        const std::string message_id = fake.send_message(*id, "still flowing");
        EXPECT_EQ(parse(co_await client->next_frame()).value("messageId", ""), message_id);

        fake.set_answer_pings(*id, true);
        // No new ping is sent: the second pong answers the one that waited unread during the hold.
        EXPECT_TRUE(co_await client->wait_for_pongs(2, kWait));
        EXPECT_EQ(fake.received_texts(*id), std::vector<std::string>{"while held"});
        co_await client->finish();
        co_return true;
    });
}

TEST(FakePulsar, DropEndsTheClientsReadWithAnErrorAndLeavesTheTargetFreeForANewConnection) {
    FakePulsar fake;
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto client = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await client->connect(std::string(kConsumerTarget))).error);
        const auto dropped = fake.wait_for_connection(kConsumerPrefix, kWait);
        EXPECT_TRUE(dropped);
        if (!dropped) co_return false;

        fake.drop(*dropped);
        // drop() only cuts the TCP connection, so the client learns of it through its pending
        // read.
        const auto end = co_await client->wait_for_end();
        EXPECT_TRUE(end && *end) << "the read did not end with an error";
        // The connection is still listed, but only open ones satisfy this wait, so it runs into
        // its timeout.
        EXPECT_FALSE(fake.wait_for_connection(kConsumerPrefix, 100ms));
        EXPECT_FALSE(fake.connections().at(0).open);
        // A connection that has closed still has a known id: the message is discarded, whereas an
        // id never given out throws.
        EXPECT_NO_THROW(fake.send_message(*dropped, "discarded"));

        auto again = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await again->connect(std::string(kConsumerTarget))).error);
        const auto renewed = fake.wait_for_connection(kConsumerPrefix, kWait);
        EXPECT_TRUE(renewed && *renewed != *dropped);
        co_await again->finish();
        co_await client->finish();
        co_return true;
    });
}

// A refusal goes by the start of the path, without the query. The first case below uses a prefix
// shorter than the path, the second one equal to the whole path.
struct RefusalCase {
    std::string prefix;
    std::string target;
    unsigned status;
};

class FakePulsarRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FakePulsarRefusal, AnswersTheHandshakeWithTheStatusAndUpgradesOtherPaths) {
    const RefusalCase& c = GetParam();
    FakePulsar fake;
    fake.refuse(c.prefix, c.status);
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto refused = client_of<true>(executor, fake);
        const auto handshake = co_await refused->connect(c.target);
        EXPECT_EQ(handshake.error, websocket::error::upgrade_declined) << handshake.error.message();
        EXPECT_EQ(handshake.status, c.status);
        // No wait is needed: the client already has its answer, so the fake has received the
        // request. Refused requests are listed too, but never open.
        const auto connections = fake.connections();
        EXPECT_TRUE(connections.size() == 1 && connections[0].target == c.target && !connections[0].open);

        auto other = client_of<true>(executor, fake);
        // Matches neither case's prefix, so it shows that a refusal leaves other paths alone.
        EXPECT_FALSE((co_await other->connect("/orvanta-requests-a1/agent-a1?token=T&subscriptionType=Failover")).error);
        EXPECT_TRUE(fake.wait_for_connection("/orvanta-requests-a1/", kWait));
        co_await other->finish();
        // There is no reader after a refused upgrade, so this just closes the socket.
        co_await refused->finish();

        // Taken back, the refusal no longer applies.
        fake.accept(c.prefix);
        auto accepted = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await accepted->connect(c.target)).error);
        co_await accepted->finish();
        co_return true;
    });
}

// The status makes up the test's name, as in Status401, so a further case needs a status of its
// own: GoogleTest requires the names to be unique.
INSTANTIATE_TEST_SUITE_P(Statuses, FakePulsarRefusal,
                         ::testing::Values(RefusalCase{"/persistent/velkora/", std::string(kConsumerTarget), 401},
                                           RefusalCase{"/orvanta-upstream", "/orvanta-upstream?token=T", 503}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST(FakePulsar, KeepsConnectionsApart) {
    FakePulsar fake;
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto first = client_of<true>(executor, fake);
        auto second = client_of<true>(executor, fake);
        EXPECT_FALSE((co_await first->connect(std::string(kConsumerTarget))).error);
        EXPECT_FALSE((co_await second->connect("/orvanta-requests-a1/agent-a1?token=T")).error);
        const auto first_id = fake.wait_for_connection(kConsumerPrefix, kWait);
        const auto second_id = fake.wait_for_connection("/orvanta-requests-a1/", kWait);
        EXPECT_TRUE(first_id && second_id && *first_id != *second_id);
        if (!first_id || !second_id) co_return false;

        const std::string to_first = fake.send_message(*first_id, "one");
        EXPECT_EQ(parse(co_await first->next_frame()).value("messageId", ""), to_first);
        // Passes only if nothing arrives on the other connection for the whole of kQuiet.
        EXPECT_FALSE(co_await second->next_frame(kQuiet));

        const std::string ack = Json{{"messageId", to_first}}.dump();
        // The second client acknowledges an id that was sent to the first. The fake must file it
        // under the connection it came in on, not the one the message went out to.
        EXPECT_FALSE(co_await second->send(ack));
        EXPECT_TRUE(fake.wait_for_ack(*second_id, to_first, kWait));
        EXPECT_TRUE(fake.acknowledged_ids(*first_id).empty());
        EXPECT_TRUE(fake.received_texts(*first_id).empty());

        fake.drop(*first_id);
        EXPECT_TRUE(co_await first->wait_for_end());
        const std::string to_second = fake.send_message(*second_id, "two");
        EXPECT_EQ(parse(co_await second->next_frame()).value("messageId", ""), to_second);
        // Ids count up from 1 and only two connections were made, so this one was never given out.
        EXPECT_THROW(fake.send_message(*second_id + 100, "nowhere"), std::out_of_range);

        co_await second->finish();
        co_await first->finish();
        co_return true;
    });
}

// Covers three states at shutdown: an idle open connection, a held one with a ping unread, and a
// TCP connection whose TLS handshake never began. The fake is in a unique_ptr so that it can be
// destroyed while the clients are still running.
TEST(FakePulsar, StopsWithConnectionsOpenInEveryState) {
    auto fake = std::make_unique<FakePulsar>();
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        auto serving = client_of<true>(executor, *fake);
        auto holding = client_of<true>(executor, *fake);
        EXPECT_FALSE((co_await serving->connect(std::string(kConsumerTarget))).error);
        EXPECT_FALSE((co_await holding->connect("/orvanta-upstream?token=T")).error);
        const auto held = fake->wait_for_connection("/orvanta-upstream", kWait);
        EXPECT_TRUE(held);
        if (held) fake->set_answer_pings(*held, false);
        EXPECT_FALSE(co_await holding->ping());
        // Connected, but not a word of TLS yet.
        tcp::socket silent(executor);
        auto [connected] = co_await silent.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), fake->port()),
                                                         asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(connected);

        // Runs the destructor on the client's thread and returns once the server thread has
        // stopped; the clients notice their ends only after that.
        fake.reset();
        EXPECT_TRUE(co_await serving->wait_for_end());
        EXPECT_TRUE(co_await holding->wait_for_end());
        char byte;
        // This read has no limit of its own, so it would stay pending if the fake left the silent
        // socket open. Either an end of file or a reset counts as the expected error.
        auto [ec, size] = co_await silent.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(ec);
        co_await serving->finish();
        co_await holding->finish();
        co_return true;
    });
}

TEST(FakePulsar, ListensOnAGivenPort) {
    std::uint16_t free_port = 0;
    {
        asio::io_context io;
        // Binding to port 0 lets the system choose a free port. The inner block closes the
        // acceptor, and with it the port, before the fake tries to bind the same number.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        free_port = probe.local_endpoint().port();
    }
    FakePulsar fake(FakePulsar::Options{.tls = false, .port = free_port});
    EXPECT_EQ(fake.port(), free_port);
    EXPECT_EQ(fake.base_url(), "ws://localhost:" + std::to_string(free_port));
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
        // Connects as well, because port() and base_url() alone would not show that the fake
        // really listens there.
        auto client = client_of<false>(executor, fake);
        EXPECT_FALSE((co_await client->connect("/orvanta-upstream")).error);
        co_await client->finish();
        co_return true;
    });
}

}  // namespace
}  // namespace tarnoki::testing
