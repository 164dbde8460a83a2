#include "core/detached.hpp"

#include "common/pause.hpp"
#include "core/logging.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tarnoki::core {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> keep_running(LoopFactory make_loop, std::string target, std::string what,
                                   std::chrono::steady_clock::duration pause) {
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await make_loop();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        log_task_end(target, what, failure);
        co_await common::pause(pause);
    }
}

}  // namespace

void log_task_end(std::string_view target, std::string_view what, std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            LOG_ERROR(target, "{}: {}", what, e.what());
        } catch (...) {
            LOG_ERROR(target, "{}", what);
        }
    } catch (...) {
        // Formatting the line needs memory too; without it the failure goes unlogged rather than ending the agent.
    }
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string target,
                    std::string what) {
    auto on_end = [target = std::move(target), what = std::move(what)](std::exception_ptr failure) {
        log_task_end(target, what, failure);
    };
    asio::co_spawn(std::move(executor), std::move(task), std::move(on_end));
}

void spawn_loop(asio::any_io_executor executor, LoopFactory make_loop, std::string target, std::string what,
                std::chrono::steady_clock::duration pause) {
    // The pause itself can only fail when the runtime goes away; that end is logged like any other.
    std::string end_what = what;
    spawn_detached(std::move(executor), keep_running(std::move(make_loop), target, std::move(what), pause),
                   target, std::move(end_what));
}

}  // namespace tarnoki::core
