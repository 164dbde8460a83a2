#include "app/start_up.hpp"

#include "core/detached.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <memory>

namespace tarnoki::app {

void await_start_up(boost::asio::io_context& runtime, boost::asio::awaitable<void> start_up) {
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto failure = ended->get_future();
    boost::asio::co_spawn(runtime, std::move(start_up),
                          [ended](std::exception_ptr e) { ended->set_value(std::move(e)); });
    core::log_task_end("tarnoki", kStartUpFailure, failure.get());
}

}  // namespace tarnoki::app
