/*
 * Tests the bounded queue between reply senders and the single writer that reads it. Senders are
 * copyable and suspend while the queue is full; the reader polls take(), which tells a message
 * from a queue that is empty for now and from one that is drained for good. The tests cover order
 * under back pressure, the end from either side, and many concurrent senders.
 */
#include "tunnel/writer_queue.hpp"

#include "support/background_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::parts::orvanta {
namespace {

namespace asio = boost::asio;
using testing::BackgroundRuntime;
using testing::eventually;
using Outcome = WriterReceiver::Outcome;

OutgoingFrame frame(std::string text) { return OutgoingFrame{std::move(text), {}}; }

std::vector<std::string> take_all(WriterReceiver& queue) {
    std::vector<std::string> out;
    // Stops at the first outcome that is not a message and drops it, so a caller that cares about
    // Empty or Drained has to take once more.
    for (auto taken = queue.take(); taken.outcome == Outcome::Message; taken = queue.take())
        out.push_back(std::move(taken.frame.text));
    return out;
}

TEST(WriterQueueTest, HoldsSixtyFourMessagesAndLetsWaitingSendersInInOrder) {
    BackgroundRuntime runtime;
    auto [sender, queue] = make_writer_queue(runtime.executor());
    std::atomic<int> sent{0};
    // The sender is a parameter, not a capture, so that the coroutine frame holds its own copy.
    auto send_all = [](WriterSender sender, std::atomic<int>& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 70; ++i) {
            if (co_await sender.send(frame("m" + std::to_string(i)))) ++sent;
        }
    };
    runtime.spawn(send_all(sender, sent));
    // One coroutine sends one message at a time, so one waiting sender means that the queue is
    // full. The suspended send is not yet counted in `sent`.
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
    EXPECT_EQ(sent.load(), WRITER_QUEUE_CAPACITY);

    std::vector<std::string> taken;
    while (taken.size() < 70) {
        // Gives the released sender time to refill the queue before the next take. An Empty
        // outcome is not counted, and the loop just tries again.
        ASSERT_TRUE(eventually([&] { return sent.load() == 70 || queue.waiting() == 1; }));
        auto next = queue.take();
        if (next.outcome == Outcome::Message) taken.push_back(std::move(next.frame.text));
    }
    for (int i = 0; i < 70; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], "m" + std::to_string(i));
    EXPECT_EQ(queue.take().outcome, Outcome::Empty);  // a sender is still there
}

TEST(WriterQueueTest, DrainedOnlyOnceEveryCopyOfTheSenderIsGoneAndTheQueueIsEmpty) {
    BackgroundRuntime runtime;
    auto [sender, queue] = make_writer_queue(runtime.executor());
    std::optional<WriterSender> copy = sender;
    {
        // Moving must not leave a second live sender behind: after this block only `copy` keeps
        // the queue from being drained.
        const WriterSender moved_away = std::move(sender);
        ASSERT_TRUE(runtime.run(moved_away.send(frame("last words"))));
    }
    EXPECT_EQ(queue.take().frame.text, "last words");
    EXPECT_EQ(queue.take().outcome, Outcome::Empty);

    ASSERT_TRUE(runtime.run(copy->send(frame("after"))));
    copy.reset();
    // The reader is woken by the last sender's going, and still gets what was queued before.
    runtime.run(queue.signal()->wait_until(std::chrono::steady_clock::time_point::max()), std::chrono::seconds(20));
    EXPECT_EQ(take_all(queue), std::vector<std::string>{"after"});
    EXPECT_EQ(queue.take().outcome, Outcome::Drained);
}

TEST(WriterQueueTest, SendsFailOnceTheReaderHasEndedAndWaitingOnesAreReleased) {
    BackgroundRuntime runtime;
    auto [sender, queue] = make_writer_queue(runtime.executor(), 1);
    ASSERT_TRUE(runtime.run(sender.send(frame("fills the queue"))));
    // Spawned with a future because this send cannot finish until the queue is closed.
    auto blocked = asio::co_spawn(runtime.executor(), sender.send(frame("waits")), asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));

    queue.close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto waited = blocked.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "the producer writer has ended");
    // The first frame still fills the queue's one place, so without the check for an ended reader
    // this send would wait instead of failing.
    EXPECT_FALSE(runtime.run(sender.send(frame("too late"))));
}

TEST(WriterQueueTest, ManySendersAtOnceLoseNothing) {
    BackgroundRuntime runtime(4);
    auto [sender, queue] = make_writer_queue(runtime.executor(), 8);
    for (int i = 0; i < 300; ++i) {
        // The closure dies at the end of each iteration while its coroutine may still run, so
        // everything it needs is passed by value.
        auto one = [](WriterSender sender, int i) -> asio::awaitable<void> {
            (void)co_await sender.send(frame(std::to_string(i)));
        };
        runtime.spawn(one(sender, i));
    }
    std::vector<bool> seen(300, false);
    std::size_t count = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto& text : take_all(queue)) {
            seen.at(std::stoul(text)) = true;
            ++count;
        }
        return count == 300;
    }));
    // The count alone would accept one message lost and another delivered twice; the flags rule
    // that out.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 300);
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
