/*
 * Keeps idle transports under a key until a later request takes them or their time runs out. put()
 * files a transport with an expiry, take() hands out the newest that still looks usable, and one
 * background thread closes the expired. They share idle_ under mutex_, but sockets are closed only
 * after the lock is dropped, so a slow close holds nobody up. shutdown() must end the thread
 * before the pool goes away.
 */
#include "common/http/pool.hpp"

#include "common/saturating_add.hpp"
#include "common/workers.hpp"

#include <algorithm>
#include <vector>

namespace tarnoki::common::http {

namespace asio = boost::asio;

ConnectionPool& ConnectionPool::of(const asio::any_io_executor& executor) {
    return asio::use_service<ConnectionPool>(shared_context(executor));
}

ConnectionPool::~ConnectionPool() { shutdown(); }

std::shared_ptr<Transport> ConnectionPool::take(const std::string& key) {
    std::vector<std::shared_ptr<Transport>> stale;  // closed outside the lock
    std::shared_ptr<Transport> found;
    {
        const std::lock_guard lock(mutex_);
        const auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& idle = it->second;
        // With A, B and C filed in that order and C stale, C is set aside, B is returned and A
        // stays.
        while (!idle.empty() && !found) {
            auto transport = std::move(idle.back().transport);
            idle.pop_back();
            if (transport->went_stale()) {
                stale.push_back(std::move(transport));
            } else {
                found = std::move(transport);
            }
        }
        if (idle.empty()) idle_.erase(it);
    }
    for (auto& transport : stale) transport->close();
    return found;
}

void ConnectionPool::put(const std::string& key, std::shared_ptr<Transport> transport, Clock::duration idle_limit) {
    const auto now = Clock::now();
    const auto expiry = saturating_add(now, idle_limit);
    std::shared_ptr<Transport> evicted;
    {
        const std::lock_guard lock(mutex_);
        // shut_down_ is tested under the same lock that starts the thread, so no sweeper can start
        // after shutdown() has looked for one to join.
        if (shut_down_ || idle_limit <= Clock::duration::zero()) {
            evicted = std::move(transport);
        } else {
            if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
            auto& idle = idle_[key];
            idle.push_back(Idle{std::move(transport), expiry});
            if (idle.size() > kMaxIdlePerKey) {
                evicted = std::move(idle.front().transport);
                idle.pop_front();
            }
            // Expiries mostly come in order, so the sweeper is rarely woken early.
            if (expiry < sweeper_wakes_) changed_.notify_one();
        }
    }
    if (evicted) evicted->close();
}

std::size_t ConnectionPool::idle_count() {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, idle] : idle_) count += idle.size();
    return count;
}

ConnectionPool::Clock::time_point ConnectionPool::earliest_expiry() const {
    auto earliest = Clock::time_point::max();
    for (const auto& [key, idle] : idle_) {
        for (const auto& entry : idle) earliest = std::min(earliest, entry.expiry);
    }
    return earliest;
}

void ConnectionPool::sweep() {
    std::unique_lock lock(mutex_);
    while (!shut_down_) {
        // put() compares new expiries with this: asleep until 90 s, the thread is woken for one at
        // 60 s but not for one at 120 s.
        sweeper_wakes_ = earliest_expiry();
        // With no entries there is no time to wait for; put() or shutdown() wakes the thread.
        if (sweeper_wakes_ == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, sweeper_wakes_);
        }
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Transport>> expired;
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto& idle = it->second;
            for (auto entry = idle.begin(); entry != idle.end();) {
                if (entry->expiry <= now) {
                    expired.push_back(std::move(entry->transport));
                    entry = idle.erase(entry);
                } else {
                    ++entry;
                }
            }
            it = idle.empty() ? idle_.erase(it) : std::next(it);
        }
        lock.unlock();
        for (auto& transport : expired) transport->close();
        // Drops the references before locking, so that transports destroyed here are also
        // destroyed outside the lock.
        expired.clear();
        lock.lock();
    }
}

// Before the context's services go, while the sockets can still be closed.
void ConnectionPool::shutdown() {
    std::map<std::string, std::deque<Idle>, std::less<>> idle;
    {
        const std::lock_guard lock(mutex_);
        shut_down_ = true;
        idle.swap(idle_);
    }
    changed_.notify_all();
    // Joined without the lock, which the sweeper needs to leave its wait. On a second call, as
    // from the destructor, nothing is left to join or close.
    if (sweeper_.joinable()) sweeper_.join();
    for (auto& [key, entries] : idle) {
        for (auto& entry : entries) entry.transport->close();
    }
}

}  // namespace tarnoki::common::http
