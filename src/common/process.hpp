#pragma once
// Runs external programs without a shell and captures what they print.

#include "common/blocking_work.hpp"
#include "common/result.hpp"

#include <chrono>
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
    return async_run_blocking(
        std::move(blocking_pool), [args = std::move(argv), time_limit] { return run_process(args, time_limit); },
        std::forward<CompletionToken>(token));
}

// The same with the default time limit.
template <class Executor, class CompletionToken>
auto async_run_process(Executor blocking_pool, std::vector<std::string> argv, CompletionToken&& token) {
    return async_run_process(std::move(blocking_pool), std::move(argv), kCommandTimeLimit,
                             std::forward<CompletionToken>(token));
}

}  // namespace tarnoki::common
