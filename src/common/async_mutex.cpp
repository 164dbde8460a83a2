/*
 * Builds the lock on a one-unit semaphore: holding the unit is holding the lock, and the returned
 * guard gives it back.
 */
#include "common/async_mutex.hpp"

namespace tarnoki::common {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await units_.acquire();
    co_return Guard{*this};
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!units_.try_acquire()) return std::nullopt;
    return Guard{*this};
}

std::size_t AsyncMutex::waiting() const { return units_.waiting(); }

}  // namespace tarnoki::common
