#pragma once
// Runs external programs without a shell and captures what they print.

#include "common/result.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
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

// What an external command may take unless its caller says otherwise.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

// Looks argv[0] up on PATH (as execvp does) and passes every argument verbatim. The child gets /dev/null as stdin,
// no other inherited descriptors, default signal dispositions, an empty signal mask and a process group of its own.
// Blocks until the child has exited and both of its output streams are closed, or half a second after its exit
// when a process it left behind still holds them (that process keeps running; what it writes later is not kept).
// Fails when the program cannot be started (or argv is empty), and when it has not exited within `time_limit`:
// its whole process group is then killed and the error says so.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::chrono::steady_clock::duration time_limit = kCommandTimeLimit);

// run_process with `time_limit` on `blocking_pool` (an executor meant for blocking work), completing with
// void(Result<ProcessOutput>) on the handler's associated executor; handlers without one
// complete on the pool.
template <class Executor, class CompletionToken>
auto async_run_process(Executor blocking_pool, std::vector<std::string> argv,
                       std::chrono::steady_clock::duration time_limit, CompletionToken&& token) {
    using Signature = void(Result<ProcessOutput>);
    auto initiation = [time_limit](auto handler, Executor pool, std::vector<std::string> args) {
        // The guard keeps the caller's context alive (and run() from returning) while the child runs.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, pool));
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work), args = std::move(args),
                                 time_limit]() mutable {
            Result<ProcessOutput> result = make_error("process runner failed");
            try {
                result = run_process(args, time_limit);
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

// The same with the default time limit.
template <class Executor, class CompletionToken>
auto async_run_process(Executor blocking_pool, std::vector<std::string> argv, CompletionToken&& token) {
    return async_run_process(std::move(blocking_pool), std::move(argv), kCommandTimeLimit,
                             std::forward<CompletionToken>(token));
}

}  // namespace tarnoki::common
