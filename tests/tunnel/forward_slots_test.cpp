/*
 * Checks how many tasks can hold a slot of the forwarding semaphore at once, and in which order
 * waiters get theirs. Each task takes a slot, notes its number in the shared Grants and then
 * sleeps on its Holder's timer until it is released. The test runs the tasks on several threads,
 * follows them by polling Grants and the semaphore's waiting count, and frees slots one at a time.
 * The closing step releases every holder and waits until all tasks have counted themselves as
 * finished.
 */
#include "tunnel/forward.hpp"

#include "support/background_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnoki::parts::orvanta {
namespace {

namespace asio = boost::asio;
using testing::BackgroundRuntime;
using testing::eventually;

// One task that takes a slot and keeps it until released. Its timer is touched on its strand only, and the release
// flag makes a release that comes before the wait still count.
struct Holder {
    explicit Holder(asio::any_io_executor executor)
        : strand(asio::make_strand(executor)), timer(strand, asio::steady_timer::time_point::max()) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool released = false;

    void release() {
        asio::post(strand, [this] {
            released = true;
            timer.cancel();
        });
    }
};

struct Grants {
    std::mutex mutex;
    std::vector<int> order;
    std::size_t finished = 0;
    std::size_t done() {
        std::lock_guard lock(mutex);
        return finished;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

asio::awaitable<void> hold(std::shared_ptr<common::AsyncSemaphore> slots, Holder& holder, Grants& grants, int number) {
    // With the deadline at the clock's far end, a waiter stays queued until a slot is free. The
    // slot is the first local, so it is given back last, after finished has gone up.
    const auto slot =
        co_await common::AsyncSemaphore::hold(slots, 1, std::chrono::steady_clock::time_point::max());
    {
        // The lock ends before the co_await below: held across it, it would block the other tasks
        // and might be unlocked on another thread.
        std::lock_guard lock(grants.mutex);
        grants.order.push_back(number);
    }
    if (!holder.released) {
        boost::system::error_code ignored;
        // Cancelling ends the wait with an error; redirected into ignored, it doesn't throw past
        // the count below.
        co_await holder.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::lock_guard lock(grants.mutex);
    ++grants.finished;
}

TEST(ForwardSlots, AllowsTwoHundredFiftySixAtOnceAndLetsTheNextWaitInOrder) {
    Grants grants;
    auto slots = ForwardContext().slots;
    BackgroundRuntime runtime(3);
    // Their timers belong to the runtime: gone before it, once every task has ended.
    std::vector<std::unique_ptr<Holder>> holders;
    const auto start = [&](int number) {
        auto& holder = *holders.emplace_back(std::make_unique<Holder>(runtime.executor()));
        asio::co_spawn(holder.strand, hold(slots, holder, grants, number), asio::detached);
    };
    for (int i = 0; i < 256; ++i) start(i);
    ASSERT_TRUE(eventually([&] { return grants.size() == 256; }));
    // Each waiter is seen in the queue before the next one starts. Started together on three
    // threads, 256 to 258 could queue in any order.
    for (int i = 256; i < 259; ++i) {
        start(i);
        ASSERT_TRUE(eventually([&] { return slots->waiting() == static_cast<std::size_t>(i - 255); }));
    }
    EXPECT_EQ(grants.size(), 256u);

    // Each slot given back goes to the longest waiter.
    for (int freed = 0; freed < 3; ++freed) {
        holders.at(static_cast<std::size_t>(freed * 10))->release();
        ASSERT_TRUE(eventually([&] { return grants.size() == static_cast<std::size_t>(257 + freed); }));
    }
    EXPECT_EQ(slots->waiting(), 0u);
    {
        std::lock_guard lock(grants.mutex);
        EXPECT_EQ(std::vector<int>(grants.order.end() - 3, grants.order.end()), (std::vector<int>{256, 257, 258}));
    }
    for (const auto& holder : holders) holder->release();
    ASSERT_TRUE(eventually([&] { return grants.done() == holders.size(); }));
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
