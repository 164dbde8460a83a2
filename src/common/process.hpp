#pragma once
// Runs external programs without a shell and captures what they print.

#include "common/result.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::common {

struct ProcessOutput {
    int exit_code = -1;       // valid when !signaled
    int signal = 0;           // the terminating signal when signaled
    bool signaled = false;
    std::string stdout_text;  // raw bytes
    std::string stderr_text;  // raw bytes
    bool success() const noexcept { return !signaled && exit_code == 0; }
};

// Looks argv[0] up on PATH (as execvp does) and passes every argument verbatim. The child gets /dev/null as stdin,
// no other inherited descriptors, default signal dispositions and an empty signal mask.
// Blocks until the child exits and both of its output streams are closed.
// Fails only when the program cannot be started (or argv is empty).
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// run_process on `blocking_pool` (an executor meant for blocking work), completing with
// void(Result<ProcessOutput>) on the handler's associated executor; handlers without one
// complete on the pool.
template <class Executor, class CompletionToken>
auto async_run_process(Executor blocking_pool, std::vector<std::string> argv, CompletionToken&& token) {
    using Signature = void(Result<ProcessOutput>);
    auto initiation = [](auto handler, Executor pool, std::vector<std::string> args) {
        // The guard keeps the caller's context alive (and run() from returning) while the child runs.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, pool));
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                                 args = std::move(args)]() mutable {
            Result<ProcessOutput> result = make_error("process runner failed");
            try {
                result = run_process(args);
            } catch (const std::exception& e) {
                // An escaping exception would kill a pool thread and leave the caller waiting forever.
                result = make_error(e.what());
            }
            auto target = work.get_executor();
            boost::asio::dispatch(target, boost::asio::append(std::move(handler), std::move(result)));
            work.reset();
        });
    };
    return boost::asio::async_initiate<CompletionToken, Signature>(std::move(initiation), token,
                                                                   std::move(blocking_pool), std::move(argv));
}

}  // namespace tarnoki::common
