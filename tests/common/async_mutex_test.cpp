#include "common/async_mutex.hpp"
#include "common/workers.hpp"
#include "support/run_threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tarnoki::common::AsyncMutex;
using tarnoki::common::Locked;
using tarnoki::testing::run_threads;
using namespace std::chrono_literals;

asio::awaitable<void> wait_until(std::function<bool()> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done()) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

enum class Outcome { Pending, Done, Aborted, TimedOut, Failed };

std::ostream& operator<<(std::ostream& out, Outcome o) {
    constexpr const char* names[] = {"Pending", "Done", "Aborted", "TimedOut", "Failed"};
    return out << names[static_cast<int>(o)];
}

// Thrown by a waiter whose deadline passed.
struct TimedOut {};

// Completion bookkeeping for coroutines spawned by a test body.
struct Spawned {
    explicit Spawned(std::size_t n) : outcomes(n, Outcome::Pending) {}
    std::vector<Outcome> outcomes;
    std::atomic<std::size_t> finished{0};

    template <class Executor>
    void spawn(const Executor& ex, std::size_t i, asio::awaitable<void> task, asio::cancellation_slot slot = {}) {
        auto record = [this, i](std::exception_ptr e) {
            outcomes[i] = classify(e);
            finished.fetch_add(1);
        };
        asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, record));
    }

    static Outcome classify(std::exception_ptr e) {
        if (!e) return Outcome::Done;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            if (err.code() == asio::error::operation_aborted) return Outcome::Aborted;
        } catch (const TimedOut&) {
            return Outcome::TimedOut;
        } catch (...) {
        }
        return Outcome::Failed;
    }
};

// Takes the lock and notes the grant; the note itself is protected by the lock.
asio::awaitable<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& grants) {
    auto guard = co_await mutex.lock();
    grants.push_back(id);
    co_await yield();
}

using Strand = asio::strand<asio::any_io_executor>;

// Queues `count` waiters one after another, so their request order is known. With `strands`, waiter i runs on
// strands[i] and can be cancelled through signals[i].
asio::awaitable<void> queue_in_order(AsyncMutex& mutex, Spawned& spawned, std::vector<int>& grants, int count,
                                     const std::vector<Strand>* strands = nullptr,
                                     asio::cancellation_signal* signals = nullptr) {
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(i);
        auto task = take_turn(mutex, i, grants);
        if (strands != nullptr) {
            spawned.spawn((*strands)[n], n, std::move(task), signals[n].slot());
        } else {
            spawned.spawn(ex, n, std::move(task));
        }
        co_await wait_until([&mutex, n] { return mutex.waiting() == n + 1; });
    }
}

// Long critical sections (suspending inside) build up queues; short ones make hand-overs land right while a
// waiter is still on its way into the queue.
TEST(AsyncMutex, ExcludesUnderContention) {
    struct Case {
        const char* name;
        int workers;
        int rounds;
        bool suspend_inside;
    };
    for (const Case c : {Case{"long sections", 16, 100, true}, Case{"short sections", 4, 3000, false}}) {
        SCOPED_TRACE(c.name);
        AsyncMutex mutex;
        int counter = 0;  // deliberately not atomic: only the mutex protects it
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        asio::io_context ctx;

        auto worker = [&]() -> asio::awaitable<void> {
            for (int r = 0; r < c.rounds; ++r) {
                auto guard = co_await mutex.lock();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                const int seen = counter;
                if (c.suspend_inside) co_await yield();
                counter = seen + 1;
                inside.fetch_sub(1);
                guard.unlock();
                if (!c.suspend_inside) co_await yield();
            }
        };
        auto body = [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            Spawned spawned(static_cast<std::size_t>(c.workers));
            for (int i = 0; i < c.workers; ++i) spawned.spawn(ex, static_cast<std::size_t>(i), worker());
            co_await wait_until([&] { return spawned.finished == static_cast<std::size_t>(c.workers); });
            for (auto o : spawned.outcomes) EXPECT_EQ(o, Outcome::Done);
        };
        run_threads(ctx, body());

        EXPECT_EQ(counter, c.workers * c.rounds);
        EXPECT_EQ(overlaps, 0);
        EXPECT_TRUE(mutex.try_lock().has_value());
    }
}

TEST(AsyncMutex, GrantsInRequestOrder) {
    constexpr int kWaiters = 12;
    AsyncMutex mutex;
    std::vector<int> grants;
    asio::io_context ctx;

    auto body = [&]() -> asio::awaitable<void> {
        Spawned spawned(kWaiters);
        {
            auto guard = co_await mutex.lock();
            co_await queue_in_order(mutex, spawned, grants, kWaiters);
        }
        co_await wait_until([&] { return spawned.finished == kWaiters; });
    };
    run_threads(ctx, body());

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(grants, expected);
}

// Across io_contexts, as the agent's tasks run: each waiter on one of several workers, one of them cancelled on its
// worker while it waits; the others get the lock in the order they asked for it.
TEST(AsyncMutex, GrantsInRequestOrderAcrossWorkers) {
    constexpr std::size_t kWaiters = 12;
    constexpr std::size_t kCancelled = 5;
    AsyncMutex mutex;
    std::vector<int> grants;
    Spawned spawned(kWaiters);
    tarnoki::common::Workers workers(4);
    std::vector<asio::cancellation_signal> signals(kWaiters);

    auto body = [&]() -> asio::awaitable<void> {
        {
            auto guard = co_await mutex.lock();
            for (std::size_t i = 0; i < kWaiters; ++i) {
                spawned.spawn(workers.executor(i), i, take_turn(mutex, static_cast<int>(i), grants),
                              signals[i].slot());
                co_await wait_until([&mutex, i] { return mutex.waiting() == i + 1; });
            }
            asio::post(workers.executor(kCancelled),
                       [&] { signals[kCancelled].emit(asio::cancellation_type::terminal); });
            co_await wait_until([&] { return spawned.finished == 1; });
            EXPECT_EQ(mutex.waiting(), kWaiters - 1);
        }
        co_await wait_until([&] { return spawned.finished == kWaiters; });
    };
    auto done = asio::co_spawn(workers.executor(0), body(), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();

    std::vector<int> expected;
    for (std::size_t i = 0; i < kWaiters; ++i) {
        if (i != kCancelled) expected.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(grants, expected);
    EXPECT_EQ(spawned.outcomes[kCancelled], Outcome::Aborted);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// A waiter that races the lock against `give_up`, the way a caller bounds its wait with a timer; the test fires
// the timer by cancelling it.
asio::awaitable<void> take_turn_or_give_up(AsyncMutex& mutex, int id, std::vector<int>& grants,
                                           asio::steady_timer& give_up) {
    const auto ex = co_await asio::this_coro::executor;
    auto [order, lock_error, guard, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, mutex.lock(), asio::deferred),
                                                         give_up.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (lock_error) std::rethrow_exception(lock_error);
    grants.push_back(id);
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueInOrder) {
    enum class Way { Signal, LostRace };
    constexpr int kWaiters = 5;
    constexpr std::size_t kCancelled = 2;

    for (const Way way : {Way::Signal, Way::LostRace}) {
        SCOPED_TRACE(way == Way::Signal ? "cancellation signal" : "lost a race against a timer");
        AsyncMutex mutex;
        std::vector<int> grants;
        Spawned spawned(kWaiters);
        asio::io_context ctx;
        std::vector<asio::cancellation_signal> signals(kWaiters);

        auto body = [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            std::vector<Strand> strands;
            for (int i = 0; i < kWaiters; ++i) strands.push_back(asio::make_strand(ex));
            asio::steady_timer give_up(strands[kCancelled], asio::steady_timer::time_point::max());
            {
                auto guard = co_await mutex.lock();
                for (std::size_t i = 0; i < kWaiters; ++i) {
                    auto task = (way == Way::LostRace && i == kCancelled)
                                    ? take_turn_or_give_up(mutex, static_cast<int>(i), grants, give_up)
                                    : take_turn(mutex, static_cast<int>(i), grants);
                    spawned.spawn(strands[i], i, std::move(task), signals[i].slot());
                    co_await wait_until([&mutex, i] { return mutex.waiting() == i + 1; });
                }
                // On the waiter's strand: a cancellation must not run concurrently with the coroutine it cancels.
                asio::post(strands[kCancelled], [&] {
                    if (way == Way::Signal) {
                        signals[kCancelled].emit(asio::cancellation_type::terminal);
                    } else {
                        give_up.cancel();
                    }
                });
                co_await wait_until([&] { return spawned.finished == 1; });
                EXPECT_EQ(mutex.waiting(), static_cast<std::size_t>(kWaiters - 1));
            }
            co_await wait_until([&] { return spawned.finished == kWaiters; });
        };
        run_threads(ctx, body());

        EXPECT_EQ(grants, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_EQ(spawned.outcomes[kCancelled], Outcome::Aborted);
        EXPECT_EQ(mutex.waiting(), 0u);
        EXPECT_TRUE(mutex.try_lock().has_value());
    }
}

// Both reach the waiter before it runs again: it must not keep the lock, and must not drop it either.
TEST(AsyncMutex, GrantArrivingWithCancellationPassesLockOn) {
    AsyncMutex mutex;
    std::vector<int> grants;
    Spawned spawned(2);
    asio::io_context ctx;
    std::vector<asio::cancellation_signal> signals(2);

    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const std::vector<Strand> strands{asio::make_strand(ex), asio::make_strand(ex)};
        auto guard = co_await mutex.lock();
        co_await queue_in_order(mutex, spawned, grants, 2, &strands, signals.data());
        asio::post(strands[0], [&] {
            guard.unlock();
            signals[0].emit(asio::cancellation_type::terminal);
        });
        co_await wait_until([&] { return spawned.finished == 2; });
    };
    run_threads(ctx, body());

    EXPECT_EQ(spawned.outcomes[0], Outcome::Aborted);
    EXPECT_EQ(spawned.outcomes[1], Outcome::Done);
    EXPECT_EQ(grants, std::vector<int>{1});
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancellationRacingUnlockNeverLosesOrDuplicatesLock) {
    constexpr int kRounds = 200;
    AsyncMutex mutex;
    int failures = 0;
    asio::io_context ctx;
    std::vector<asio::cancellation_signal> all_signals(2 * kRounds);

    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<int> grants;
            Spawned spawned(2);
            const std::vector<Strand> strands{asio::make_strand(ex), asio::make_strand(ex)};
            asio::cancellation_signal* signals = &all_signals[2 * static_cast<std::size_t>(round)];
            auto guard = co_await mutex.lock();
            co_await queue_in_order(mutex, spawned, grants, 2, &strands, signals);
            // The cancellation and the hand-over run on different threads at about the same time.
            asio::post(strands[0], [&] { signals[0].emit(asio::cancellation_type::terminal); });
            guard.unlock();
            co_await wait_until([&] { return spawned.finished == 2; });

            const bool first_ran = spawned.outcomes[0] == Outcome::Done;
            const std::vector<int> expected = first_ran ? std::vector<int>{0, 1} : std::vector<int>{1};
            const bool ok = (first_ran || spawned.outcomes[0] == Outcome::Aborted) &&
                            spawned.outcomes[1] == Outcome::Done && grants == expected &&
                            mutex.waiting() == 0 && mutex.try_lock().has_value();
            if (!ok) ++failures;
        }
    };
    run_threads(ctx, body());

    EXPECT_EQ(failures, 0);
}

TEST(AsyncMutex, TryLockOnlyTakesFreeLock) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_lock());
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// An unlock hands the lock to the first waiter; it never becomes free for a bystander in between.
TEST(AsyncMutex, TryLockDoesNotJumpQueue) {
    AsyncMutex mutex;
    std::atomic<bool> granted{false};
    std::atomic<bool> checked{false};
    bool bystander_got_it = true;
    asio::io_context ctx;

    // On another thread the waiter could finish its turn before the bystander tries: it holds on until then.
    auto waiter = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        granted = true;
        co_await wait_until([&] { return checked.load(); });
    };
    auto body = [&]() -> asio::awaitable<void> {
        Spawned spawned(1);
        auto guard = co_await mutex.lock();
        spawned.spawn(co_await asio::this_coro::executor, 0, waiter());
        co_await wait_until([&] { return mutex.waiting() == 1; });
        guard.unlock();
        bystander_got_it = mutex.try_lock().has_value();
        checked = true;
        co_await wait_until([&] { return spawned.finished == 1; });
        EXPECT_EQ(spawned.outcomes[0], Outcome::Done);
    };
    run_threads(ctx, body());

    EXPECT_FALSE(bystander_got_it);
    EXPECT_TRUE(granted);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, GuardMovesAndUnlocksEarly) {
    AsyncMutex mutex;
    auto taken = mutex.try_lock();
    ASSERT_TRUE(taken.has_value());

    AsyncMutex::Guard moved = std::move(*taken);
    EXPECT_FALSE(taken->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    taken.reset();  // the moved-from guard must not unlock
    EXPECT_FALSE(mutex.try_lock().has_value());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    moved.unlock();  // a second unlock is harmless

    AsyncMutex other;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    AsyncMutex::Guard target = std::move(*other.try_lock());
    target = std::move(*held);  // releases `other`, takes over `mutex`
    EXPECT_TRUE(other.try_lock().has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    {
        AsyncMutex::Guard scoped = std::move(target);
    }
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, LockedGivesAccessToValue) {
    Locked<std::string> text{"a"};
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto append = [&](char c) -> asio::awaitable<void> {
            auto guard = co_await text.lock();
            const std::string seen = *guard;
            co_await yield();
            *guard = seen + c;
        };
        Spawned spawned(8);
        for (std::size_t i = 0; i < 8; ++i) spawned.spawn(ex, i, append('b'));
        co_await wait_until([&] { return spawned.finished == 8; });

        auto guard = co_await text.lock();
        EXPECT_EQ(guard->size(), 9u);
        EXPECT_FALSE(text.try_lock().has_value());
        auto moved = std::move(guard);
        EXPECT_FALSE(guard.owns_lock());
        moved.unlock();
        EXPECT_FALSE(moved.owns_lock());
    };
    run_threads(ctx, body());

    auto guard = text.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, "abbbbbbbb");
}

}  // namespace

namespace {

// The mutex is the one-unit case of the semaphore; these are what only more units show.
TEST(AsyncSemaphore, HandsOutItsUnitsAndNoMore) {
    tarnoki::common::AsyncSemaphore units(2);
    EXPECT_TRUE(units.try_acquire());
    EXPECT_TRUE(units.try_acquire());
    EXPECT_FALSE(units.try_acquire());
    units.release();
    EXPECT_TRUE(units.try_acquire());
    EXPECT_FALSE(units.try_acquire());
    units.release();
    units.release();
    EXPECT_TRUE(units.try_acquire());
    EXPECT_TRUE(units.try_acquire());
    EXPECT_EQ(units.waiting(), 0u);
}

using tarnoki::common::AsyncSemaphore;

asio::awaitable<void> take_units(AsyncSemaphore& semaphore, std::size_t units,
                                 AsyncSemaphore::Clock::time_point deadline) {
    const bool taken = co_await semaphore.acquire(units, deadline);
    if (!taken) throw TimedOut{};
}

// A line of requests forms behind units already taken; some give up, then units come back.
TEST(AsyncSemaphore, ServesRequestsOfManyUnitsInOrder) {
    enum class Deadline { None, Passes, Far };
    struct Request {
        std::size_t units;
        Deadline deadline = Deadline::None;
        bool cancelled = false;
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t held;  // taken before the line forms
        std::vector<Request> line;
        std::size_t released;  // once the line has formed and those that give up have left
        std::vector<Outcome> expected;
        std::size_t available;  // in the end
    };
    const Case cases[] = {
        // Handing over as units come, one at a time, would grant two of three.
        {"a request waits for all its units", 4, 4, {{3}}, 2, {Outcome::Pending}, 2},
        // The unit that is free would let the small request overtake the big one ahead of it for ever.
        {"a free unit does not let a small request pass a big one", 4, 3, {{3}, {1}}, 2,
         {Outcome::Done, Outcome::Pending}, 0},
        // Serving whoever fits would leave the big request waiting while those behind it go.
        {"the hand-over stops at the first request that does not fit", 5, 5, {{2}, {4}, {1}}, 3,
         {Outcome::Done, Outcome::Pending, Outcome::Pending}, 1},
        // A request that gives up at the head must let in those it held back, and take nothing with it.
        {"a big request that times out lets the small one behind it in", 4, 3, {{4, Deadline::Passes}, {1}}, 0,
         {Outcome::TimedOut, Outcome::Done}, 0},
        {"a big request that is cancelled lets the small one behind it in", 4, 3, {{4, Deadline::None, true}, {1}},
         0, {Outcome::Aborted, Outcome::Done}, 0},
        // A wait woken by its units is no timeout, however near its deadline.
        {"units that come before the deadline are taken", 2, 2, {{2, Deadline::Far}}, 2, {Outcome::Done}, 0},
        // The units of one that left go to those behind it, in their order.
        {"a cancelled request in the middle keeps the others' order", 3, 3,
         {{2}, {3, Deadline::None, true}, {1}, {1}}, 3,
         {Outcome::Done, Outcome::Aborted, Outcome::Done, Outcome::Pending}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncSemaphore semaphore(c.capacity);
        ASSERT_TRUE(semaphore.try_acquire(c.held));
        const std::size_t count = c.line.size();
        Spawned spawned(count);
        std::vector<Outcome> seen;
        asio::io_context ctx;
        std::vector<asio::cancellation_signal> signals(count);

        auto body = [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            std::vector<Strand> strands;
            for (std::size_t i = 0; i < count; ++i) strands.push_back(asio::make_strand(ex));
            std::size_t leaving = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const Request& request = c.line[i];
                auto deadline = AsyncSemaphore::Clock::time_point::max();
                // Long enough for the rest of the line to form behind it on a loaded machine.
                if (request.deadline == Deadline::Passes) deadline = AsyncSemaphore::Clock::now() + 2s;
                if (request.deadline == Deadline::Far) deadline = AsyncSemaphore::Clock::now() + 1h;
                if (request.deadline == Deadline::Passes || request.cancelled) ++leaving;
                spawned.spawn(strands[i], i, take_units(semaphore, request.units, deadline), signals[i].slot());
                co_await wait_until([&semaphore, i] { return semaphore.waiting() == i + 1; });
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (c.line[i].cancelled) {
                    asio::post(strands[i], [&signals, i] { signals[i].emit(asio::cancellation_type::terminal); });
                }
            }
            std::size_t ends = 0;
            for (const Outcome o : c.expected) ends += o == Outcome::Pending ? 0 : 1;
            co_await wait_until([&] { return spawned.finished >= leaving; });
            // Not even a release of nothing: those behind one that left must move up without it.
            if (c.released > 0) semaphore.release(c.released);
            co_await wait_until([&] { return spawned.finished == ends; });
            seen = spawned.outcomes;
            EXPECT_EQ(semaphore.available(), c.available);
            EXPECT_EQ(semaphore.waiting(), count - ends);
            // Those still waiting get their units once everything comes back.
            semaphore.release(c.capacity);
            co_await wait_until([&] { return spawned.finished == count; });
        };
        run_threads(ctx, body());
        EXPECT_EQ(seen, c.expected);
    }
}

// A request above the capacity takes all of it; the hold gives back what it no longer needs, then the rest.
TEST(AsyncSemaphore, HoldGivesBackWhatItTook) {
    const auto semaphore = std::make_shared<AsyncSemaphore>(10);
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<void> {
        auto held = co_await AsyncSemaphore::hold(semaphore, 25, AsyncSemaphore::Clock::now() + 1h);
        EXPECT_TRUE(held.has_value());
        if (!held) co_return;
        EXPECT_EQ(held->units(), 10u);
        EXPECT_EQ(semaphore->available(), 0u);
        // Nothing is free before the deadline: the request gives up and takes nothing.
        const auto none = co_await AsyncSemaphore::hold(semaphore, 1, AsyncSemaphore::Clock::now());
        EXPECT_FALSE(none.has_value());
        held->shrink_to(4);
        EXPECT_EQ(semaphore->available(), 6u);
        AsyncSemaphore::Hold moved = std::move(*held);
        held.reset();
        EXPECT_EQ(semaphore->available(), 6u);
        moved.reset();
        EXPECT_EQ(semaphore->available(), 10u);
    };
    run_threads(ctx, body());
    EXPECT_EQ(semaphore->waiting(), 0u);
}

}  // namespace
