#pragma once
// A mutex for coroutines that may run on any thread of a multi-threaded io_context. The lock is handed over in
// request order, so a busy lock cannot starve a waiter; a waiter that is cancelled simply leaves the queue.

#include "common/async_semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace tarnoki::common {

namespace asio = boost::asio;

class AsyncMutex {
public:
    // Owns the lock until destroyed, moved from or unlocked.
    class Guard {
    public:
        Guard() noexcept = default;  // owns nothing
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() noexcept {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }
        bool owns_lock() const noexcept { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;  // must outlive its guards and waiters
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Throws boost::system::system_error(operation_aborted) when the calling coroutine is
    // cancelled while waiting; the lock is then neither taken nor lost. As anywhere in Asio, the cancellation must
    // be emitted where it cannot run concurrently with the waiting coroutine (e.g. on its strand).
    asio::awaitable<Guard> lock();

    // Takes the lock only if it is free (a free lock never has waiters, so this cannot jump the queue).
    std::optional<Guard> try_lock();

    // Number of coroutines waiting for the lock.
    std::size_t waiting() const;

private:
    void unlock() noexcept { units_.release(); }

    AsyncSemaphore units_{1};
};

// A value that is only reachable through its own AsyncMutex.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                lock_ = std::move(other.lock_);
                value_ = std::exchange(other.value_, nullptr);
            }
            return *this;
        }

        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        bool owns_lock() const noexcept { return lock_.owns_lock(); }
        void unlock() noexcept {
            lock_.unlock();
            value_ = nullptr;
        }

    private:
        friend class Locked;
        Guard(AsyncMutex::Guard lock, T& value) noexcept : lock_(std::move(lock)), value_(&value) {}
        AsyncMutex::Guard lock_;
        T* value_ = nullptr;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    asio::awaitable<Guard> lock() {
        auto lock = co_await mutex_.lock();
        co_return Guard{std::move(lock), value_};
    }

    std::optional<Guard> try_lock() {
        if (auto lock = mutex_.try_lock()) return Guard{std::move(*lock), value_};
        return std::nullopt;
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace tarnoki::common
