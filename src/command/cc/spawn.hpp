#pragma once
// Detached tasks: nothing waits for them, so an exception that escapes one is logged here rather than lost.

#include "core/logging.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

namespace tarnoki::parts::cc {

inline void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                           std::string name) {
    boost::asio::co_spawn(std::move(executor), std::move(task), [name = std::move(name)](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            LOG_ERROR("tarnoki::parts::cc", "Task {} ended with an exception: {}", name, e.what());
        } catch (...) {
            LOG_ERROR("tarnoki::parts::cc", "Task {} ended with an exception", name);
        }
    });
}

}  // namespace tarnoki::parts::cc
