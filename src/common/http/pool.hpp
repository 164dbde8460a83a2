#pragma once
// Idle keep-alive connections, kept for the next request to the same place. One pool per execution context, or
// per set of workers (the agent has one), so that every client on it shares them, however short-lived the clients
// are; the context's end closes them while the sockets can still be closed.
//
// Idle connections are closed by a thread of the pool's own, started with the first one kept: a timer on the
// context would count as work and keep `run()` from returning while connections sit idle.

#include "common/http/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnoki::common::http {

class ConnectionPool final : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = ConnectionPool;
    static inline boost::asio::execution_context::id id;

    // The pool of the context that runs `executor` (of the first worker, for the runtime's workers).
    static ConnectionPool& of(const boost::asio::any_io_executor& executor);

    explicit ConnectionPool(boost::asio::execution_context& context) : service(context) {}
    ~ConnectionPool() override;

    // An idle connection to `key`, the most recently used first; none when there is no live one. Never waits.
    std::shared_ptr<Transport> take(const std::string& key);
    // Keeps `transport` for `key` until `idle_limit` passes unused (the oldest goes when a key has too many).
    void put(const std::string& key, std::shared_ptr<Transport> transport, Clock::duration idle_limit);
    // How many idle connections there are, for tests and measurements.
    std::size_t idle_count();

    static constexpr std::size_t kMaxIdlePerKey = 4;

private:
    struct Idle {
        std::shared_ptr<Transport> transport;
        Clock::time_point expiry;
    };

    void shutdown() override;
    void sweep();
    Clock::time_point earliest_expiry() const;

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::map<std::string, std::deque<Idle>, std::less<>> idle_;
    Clock::time_point sweeper_wakes_ = Clock::time_point::max();
    bool shut_down_ = false;
    std::thread sweeper_;
};

}  // namespace tarnoki::common::http
