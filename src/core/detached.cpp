#include "core/detached.hpp"

#include "core/logging.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tarnoki::core {

void log_task_end(std::string_view target, std::string_view what, std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        LOG_ERROR(target, "{}: {}", what, e.what());
    } catch (...) {
        LOG_ERROR(target, "{}", what);
    }
}

void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string target,
                    std::string what) {
    auto on_end = [target = std::move(target), what = std::move(what)](std::exception_ptr failure) {
        log_task_end(target, what, failure);
    };
    boost::asio::co_spawn(std::move(executor), std::move(task), std::move(on_end));
}

}  // namespace tarnoki::core
