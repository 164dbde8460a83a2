/*
 * Turns the end of a coroutine on the workers into a blocking wait, through a promise that carries
 * its exception, or null when it ended normally.
 */
#include "app/start_up.hpp"

#include "core/config.hpp"
#include "core/detached.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <memory>

namespace tarnoki::app {

void await_start_up(boost::asio::any_io_executor worker, boost::asio::awaitable<void> start_up) {
    // Shared with the completion handler, so the promise outlives `set_value` even when the
    // waiting thread wakes and returns first.
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto failure = ended->get_future();
    boost::asio::co_spawn(std::move(worker), std::move(start_up),
                          [ended](std::exception_ptr e) { ended->set_value(std::move(e)); });
    const std::exception_ptr failed = failure.get();
    try {
        if (failed) std::rethrow_exception(failed);
    } catch (const parts::config::ConfigUnavailable&) {
        throw;
    } catch (...) {
        core::log_task_end("tarnoki", kStartUpFailure, failed);
    }
}

}  // namespace tarnoki::app
