/*
 * Runs the producer writer against a fake service over a real WebSocket and judges it by what the
 * service received, what was logged and the producer-lost signal. Replies go from send() into the
 * queue, and from there the writer task puts them on the connection. The same task handles
 * incoming receipts, pings and closes. Each test calls start() first, then ends or disturbs one
 * side.
 */
#include "tunnel/writer_task.hpp"

#include "common/base64.hpp"
#include "tunnel/tunnel_task.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_pulsar.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::parts::orvanta {
namespace {

namespace asio = boost::asio;
namespace ws = common::ws;
using ::testing::Contains;
using ::testing::Not;
using testing::BackgroundRuntime;
using testing::eventually;

constexpr auto kWait = std::chrono::seconds(20);

// A writer on a real producer connection to the fake service, as the consumer loop starts it.
class WriterTaskTest : public ::testing::Test {
protected:
    // Connects, waits until the service has registered the connection, then builds the queue and
    // the lost signal and hands their far ends to the spawned writer. The fixture keeps the only
    // sender, so resetting it ends the queue. The default ping period is long enough to keep pings
    // out of tests that are not about them.
    void start(std::chrono::steady_clock::duration ping_period = std::chrono::seconds(60)) {
        auto options = tunnel_websocket_options();
        options.extra_ca_file = pulsar.ca_file();
        auto connected = runtime.run(ws::connect(runtime.executor(), pulsar.base_url() + "/orvanta-upstream?token=p",
                                                 options));
        ASSERT_TRUE(connected) << connected.error().message;
        producer_id = pulsar.wait_for_connection("/orvanta-upstream", kWait).value();
        auto [queue_sender, queue] = make_writer_queue(runtime.executor());
        sender.emplace(std::move(queue_sender));
        // The same signal is kept here and given to the lost pair, so a test can wait on it just
        // as the consumer loop would.
        signal = WakeSignal::create(runtime.executor());
        auto [lost_sender, lost_receiver] = make_producer_lost(signal);
        lost.emplace(std::move(lost_receiver));
        runtime.spawn(tunnel_writer_task(std::make_shared<ws::WebSocket>(std::move(*connected)), std::move(queue),
                                         std::move(lost_sender), ping_period));
    }
    // Success means only that the queue took the frame, not that it was written, so tests go on to
    // wait for what the service received.
    common::Result<void> send(std::string text) {
        return runtime.run(sender->send(OutgoingFrame{std::move(text), {}}));
    }

    // Members are destroyed in reverse order: the runtime stops before the service goes, and the
    // log capture outlives both.
    testing::LogCapture log;
    testing::FakePulsar pulsar;
    int producer_id = 0;
    BackgroundRuntime runtime;
    // Their timers belong to the runtime, so they go first.
    std::optional<WriterSender> sender;
    std::shared_ptr<WakeSignal> signal;
    std::optional<ProducerLostReceiver> lost;
};

TEST_F(WriterTaskTest, MessagesAboveAMillionBytesAreAnnouncedWithTheirSizeInMegabytes) {
    start();
    ASSERT_TRUE(send(std::string(1'000'000, 'a')));
    ASSERT_TRUE(send(std::string(1'000'001, 'b')));
    ASSERT_TRUE(send(std::string(3'000'000, 'c')));
    ASSERT_TRUE(eventually([&] { return pulsar.received_texts(producer_id).size() == 3; }, kWait));
    const auto texts = pulsar.received_texts(producer_id);
    EXPECT_EQ(texts[0].size(), 1'000'000u);
    EXPECT_EQ(texts[1].size(), 1'000'001u);
    // The limit is exclusive: exactly 1,000,000 bytes is not announced, one byte more is.
    EXPECT_EQ(log.count_starting("INFO: Orvanta tunnel: writing large message"), 2u);
    EXPECT_TRUE(log.logged("INFO: Orvanta tunnel: writing large message to producer sink (1000001 bytes, 1.0MB)"));
    // A megabyte here is 1,048,576 bytes: 3,000,000 / 1,048,576 = 2.86, shown as 2.9, and
    // 1,000,001 gives 0.95, shown as 1.0.
    EXPECT_TRUE(log.logged("INFO: Orvanta tunnel: writing large message to producer sink (3000000 bytes, 2.9MB)"));
}

TEST_F(WriterTaskTest, ReceiptsAreLoggedInPartAndARefusedOneAtWarnWithItsContext) {
    start();
    // 200 bytes, with a two-byte character over bytes 119 and 120.
    const std::string receipt = std::string(119, 'r') + "\xC3\xA9" + std::string(79, 's');
    pulsar.send_raw_text(producer_id, receipt);
    // The cut at 120 bytes would split the two-byte character, so the logged part ends at 119.
    ASSERT_TRUE(eventually([&] { return log.logged("DEBUG: Orvanta tunnel: producer ack receipt: " + std::string(119, 'r')); }, kWait));

    ASSERT_TRUE(send(R"({"payload":"eyJhIjoxfQ==","context":"req-ok"})"));
    ASSERT_TRUE(eventually([&] { return log.count_starting("DEBUG: Orvanta tunnel: producer ack receipt: {\"context\":\"req-ok\"") == 1; }, kWait));
    // Applies to receipts from now on, so it has to come after the accepted reply has been
    // acknowledged.
    pulsar.set_receipt_result("ProducerBlockedQuotaExceededError");
    ASSERT_TRUE(send(R"({"payload":"eyJhIjoxfQ==","context":"req-7"})"));
    ASSERT_TRUE(eventually([&] {
        return log.logged("WARN: Orvanta tunnel: producer did not accept the response for req-7: "
                      "ProducerBlockedQuotaExceededError");
    }, kWait));
    // Neither the receipt that is not JSON nor the accepted one may have caused a warning.
    EXPECT_EQ(log.count_starting("WARN:"), 1u);
}

TEST_F(WriterTaskTest, EndsWhenEverySenderIsGoneAndClosesTheProducerConnection) {
    start();
    ASSERT_TRUE(send("one"));
    // Drops the last sender. The reply sent before it must still reach the service, because the
    // writer empties the queue before it ends.
    sender.reset();
    ASSERT_TRUE(eventually([&] { return log.logged("DEBUG: Orvanta tunnel: writer task exiting"); }, kWait));
    EXPECT_TRUE(log.logged("DEBUG: Orvanta tunnel: all writer senders dropped"));
    // The exit line comes before the signal, and the service may still be reading what was written.
    ASSERT_TRUE(eventually([&] { return lost->changed(); }, kWait));
    EXPECT_TRUE(lost->value());
    EXPECT_TRUE(eventually([&] { return !pulsar.received_texts(producer_id).empty(); }, kWait));
    EXPECT_EQ(pulsar.received_texts(producer_id), std::vector<std::string>{"one"});
    EXPECT_TRUE(eventually([&] { return !pulsar.connections().at(0).open; }, kWait));
}

TEST_F(WriterTaskTest, ACloseFrameEndsTheWriterWithAWarningAndLaterRepliesFail) {
    start();
    pulsar.send_close(producer_id);
    ASSERT_TRUE(eventually([&] { return lost->changed(); }, kWait));
    EXPECT_TRUE(lost->value());
    EXPECT_TRUE(log.logged("WARN: Orvanta tunnel: producer received Close frame: code 1000"));
    EXPECT_TRUE(log.logged("DEBUG: Orvanta tunnel: writer task exiting"));
    // The fixture still holds its sender, so this line would mean that the writer ended for the
    // wrong reason.
    EXPECT_THAT(log.records(), Not(Contains("DEBUG: Orvanta tunnel: all writer senders dropped")));
    // Retried because the lost signal may be seen a moment before the queue is closed to senders.
    ASSERT_TRUE(eventually([&] { return !send("too late"); }, kWait));
    // The consumer loop's wait is woken by the change.
    runtime.run(signal->wait_until(std::chrono::steady_clock::time_point::max()), kWait);
}

TEST_F(WriterTaskTest, PingsEveryPeriodAndAnswersTheServicesPingWithItsPayload) {
    start(std::chrono::milliseconds(200));
    pulsar.send_ping(producer_id, "ping-payload");
    ASSERT_TRUE(eventually([&] { return pulsar.pings_received(producer_id) >= 3; }, kWait));
    ASSERT_TRUE(eventually([&] { return !pulsar.pongs_received(producer_id).empty(); }, kWait));
    EXPECT_EQ(pulsar.pongs_received(producer_id).front(), "ping-payload");
    // Neither a ping from the service nor the writer's own pings may count as the end of the
    // connection.
    EXPECT_FALSE(lost->changed());
}

// A producer frame of about `size` bytes that the service takes for a message.
std::string producer_frame(std::size_t size, std::string_view context) {
    // Base64 turns 3 bytes into 4 characters: for a size of 100, 75 bytes give 100 characters
    // without padding. The JSON around them comes on top, hence "about".
    return R"({"payload":")" + common::base64_encode(std::string(size / 4 * 3, 'x')) + R"(","context":")" +
           std::string(context) + R"("})";
}

TEST_F(WriterTaskTest, ALargeReplyGoesThroughAProducerThatReadsAtFourMegabitsPerSecond) {
    start();
    // The rate is in bytes: 500,000 per second, so 20,000,000 characters take 40 seconds.
    pulsar.set_read_rate(producer_id, 4'000'000 / 8);
    // Forty seconds at that pace, four times the write limit: only the peer's progress counts.
    ASSERT_TRUE(send(producer_frame(20'000'000, "big")));
    EXPECT_EQ(pulsar.wait_for_published("/orvanta-upstream", 1, std::chrono::seconds(200)), 1u);
    // A write limit on the whole message would have failed here with a write error and ended the
    // writer.
    EXPECT_EQ(log.count_starting("ERROR:"), 0u);
    EXPECT_FALSE(lost->changed());
}

TEST_F(WriterTaskTest, RepliesStillQueuedWhenTheWriterEndsAreCountedInOneWarning) {
    start();
    pulsar.set_answer_pings(producer_id, false);
    // More than both ends' kernel buffers take: the writer stays inside this write while the rest queue up.
    ASSERT_TRUE(send(producer_frame(24'000'000, "stuck")));
    // These sends complete although the writer is stuck, since five frames fit in the queue. The
    // big frame has already been taken out of it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(producer_frame(100, "queued-" + std::to_string(i))));
    // Dropped only once the big frame is on its way, or a slow writer might meet the drop before writing at all.
    ASSERT_TRUE(eventually([&] { return pulsar.unread_bytes(producer_id) > 16 * 1024; }, kWait));
    pulsar.drop(producer_id);
    ASSERT_TRUE(eventually([&] { return log.logged("DEBUG: Orvanta tunnel: writer task exiting"); }, kWait));
    // The frame being written is reported by this error and is not among the 5 counted as still
    // queued.
    EXPECT_EQ(log.count_starting("ERROR: Orvanta tunnel: producer sink write failed: "), 1u);
    EXPECT_EQ(log.count_starting("WARN:"), 1u);
    EXPECT_TRUE(log.logged("WARN: Orvanta tunnel: writer ended with 5 responses still queued; they are lost"));
}

TEST_F(WriterTaskTest, AConnectionCutWithoutACloseFrameEndsTheWriter) {
    start();
    pulsar.drop(producer_id);
    ASSERT_TRUE(eventually([&] { return lost->changed(); }, kWait));
    // A cut may surface as the end of the stream or as a read error, depending on how the socket
    // reports it. The sum demands exactly one of the two.
    EXPECT_EQ(log.count_starting("DEBUG: Orvanta tunnel: producer stream ended") +
                  log.count_starting("ERROR: Orvanta tunnel: producer read error: "),
              1u);
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
