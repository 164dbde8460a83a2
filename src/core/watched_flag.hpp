#pragma once
// A value behind an AsyncMutex, like common::Locked, that also tells its listeners when a holder of the lock has
// changed it, so that a task can sleep until then instead of looking every few milliseconds.

#include "common/async_mutex.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnoki::core {

template <typename T>
class WatchedFlag {
public:
    // Access to the value while the lock is held; a change is told to the listeners once the lock is released.
    class Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept
            : inner_(std::move(other.inner_)), before_(other.before_), owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                inner_ = std::move(other.inner_);
                before_ = other.before_;
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const noexcept { return *inner_; }
        T* operator->() const noexcept { return inner_.operator->(); }
        bool owns_lock() const noexcept { return inner_.owns_lock(); }
        void unlock() noexcept {
            auto* owner = std::exchange(owner_, nullptr);
            if (owner == nullptr) return;
            const bool changed = !(*inner_ == before_);
            inner_.unlock();
            if (changed) owner->tell();
        }

    private:
        friend class WatchedFlag;
        Guard(typename common::Locked<T>::Guard inner, WatchedFlag* owner) noexcept
            : inner_(std::move(inner)), before_(*inner_), owner_(owner) {}
        typename common::Locked<T>::Guard inner_;
        T before_{};
        WatchedFlag* owner_ = nullptr;
    };

    WatchedFlag() = default;
    explicit WatchedFlag(T value) : locked_(std::move(value)) {}
    WatchedFlag(const WatchedFlag&) = delete;
    WatchedFlag& operator=(const WatchedFlag&) = delete;

    boost::asio::awaitable<Guard> lock() {
        auto inner = co_await locked_.lock();
        co_return Guard{std::move(inner), this};
    }

    std::optional<Guard> try_lock() {
        if (auto inner = locked_.try_lock()) return Guard{std::move(*inner), this};
        return std::nullopt;
    }

    // `listener` is called after every change, on the thread that made it, with no lock held; it must be quick.
    void on_change(std::function<void()> listener) {
        std::lock_guard lock(listeners_mutex_);
        listeners_.push_back(std::move(listener));
    }

private:
    void tell() {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(listeners_mutex_);
            listeners = listeners_;
        }
        for (auto& listener : listeners) listener();
    }

    common::Locked<T> locked_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace tarnoki::core
