/*
 * Starts real programs, mostly short /bin/sh scripts, and compares the captured stdout, stderr,
 * exit code and signal with what each script must produce. Cases that expect a start go through
 * run_ok or run_sh, while cases about failed starts and time limits call the runner directly and
 * inspect its Result. Two fixtures first put the test process into an awkward state, with an
 * inheritable descriptor or altered signal handling, and the child must see none of it. The async
 * cases use a thread pool, and run_in_loop adds an io_context with a timer to show that the loop
 * keeps turning. Scripts that may leave processes behind write pids to a file, through which the
 * test later watches or kills them.
 */
#include "common/process.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnoki::common::async_run_process;
using tarnoki::common::ProcessOutput;
using tarnoki::common::Result;
using tarnoki::common::run_process;

namespace {

// A failed start is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a
// function that returns a value. The caller then carries on with an empty ProcessOutput. argv must
// not be empty, since the failure message reads its first element.
ProcessOutput run_ok(const std::vector<std::string>& argv) {
    auto result = run_process(argv);
    if (!result) {
        ADD_FAILURE() << "could not start " << argv.front() << ": " << result.error().message;
        return {};
    }
    return *result;
}

ProcessOutput run_sh(const std::string& script) { return run_ok({"/bin/sh", "-c", script}); }

}  // namespace

TEST(ProcessRun, SeparatesStdoutAndStderr) {
    const auto out = run_sh("printf to-out; printf to-err >&2; printf more-out");
    EXPECT_EQ(out.stdout_text, "to-outmore-out");
    EXPECT_EQ(out.stderr_text, "to-err");
    EXPECT_TRUE(out.success());
}

TEST(ProcessRun, ReportsExitCodes) {
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
    };
    // The bare names true and false also go through the PATH lookup. 255 is the largest status an
    // eight-bit Unix exit code can carry.
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"/bin/sh", "-c", "exit 42"}, 42},
        {{"/bin/sh", "-c", "exit 255"}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const auto out = run_ok(c.argv);
        EXPECT_FALSE(out.signaled);
        EXPECT_EQ(out.signal, 0);
        EXPECT_EQ(out.exit_code, c.exit_code);
        // Only code 0 counts as success; 1, 42 and 255 are failures although the program ran to
        // its end.
        EXPECT_EQ(out.success(), c.exit_code == 0);
    }
}

TEST(ProcessRun, ReportsTerminatingSignal) {
    struct Case {
        const char* script;
        int signal;
    };
    // $$ is the shell's own pid, so the process the runner started is the one that dies, not a
    // grandchild whose death the shell would turn into an exit code.
    const Case cases[] = {{"kill -9 $$", SIGKILL}, {"kill -TERM $$", SIGTERM}, {"kill -INT $$", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto out = run_sh(c.script);
        EXPECT_TRUE(out.signaled);
        EXPECT_EQ(out.signal, c.signal);
        EXPECT_FALSE(out.success());
    }
    // The text is already in the pipe when the shell dies, so a violent end must not discard it.
    EXPECT_EQ(run_sh("printf partial; kill -9 $$").stdout_text, "partial");
}

TEST(ProcessRun, FailsWhenProgramCannotStart) {
    struct Case {
        const char* program;
        const char* message;
    };
    // The number is the errno value: 2 is ENOENT and 13 is EACCES. A failed start has to arrive as
    // an error, not as the exit code 127 or 126 that a shell would report for it.
    const Case cases[] = {
        {"velkora-test-no-such-program", "No such file or directory (os error 2)"},  // PATH lookup
        {"/nonexistent/dir/program", "No such file or directory (os error 2)"},
        {"/dev/null", "Permission denied (os error 13)"},
        {"/tmp", "Permission denied (os error 13)"},         // a directory
        {"/etc/passwd", "Permission denied (os error 13)"},  // no execute permission, even for root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto result = run_process({c.program, "arg"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(ProcessRun, RefusesEmptyArgv) {
    const auto result = run_process({});
    ASSERT_FALSE(result);
    // The wording is left open here; the test asks only that the error says something.
    EXPECT_FALSE(result.error().message.empty());
}

TEST(ProcessRun, PassesArgumentsVerbatimWithoutShell) {
    // Strings that a shell would split, unquote, expand, run or redirect, along with an empty
    // argument, which must still arrive as an argument of its own.
    const std::vector<std::string> args = {
        "two words", "it's", "\"double\"", "$(echo injected)", "`echo injected`", "a; echo injected",
        "x && echo injected", "*", "", "$HOME", "back\\slash", "line\nbreak", "tab\there", "ünïcödé", "> /tmp/x",
    };
    // printf reuses its format until the arguments run out, so each argument comes back between
    // its own brackets: "two words" prints as <two words>, whereas a split would print <two> and
    // <words>.
    std::vector<std::string> argv = {"printf", "<%s>\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string expected;
    for (const auto& a : args) expected += "<" + a + ">\n";

    const auto out = run_ok(argv);
    EXPECT_EQ(out.stdout_text, expected);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_TRUE(out.success());
}

TEST(ProcessRun, KeepsBinaryOutputRaw) {
    const auto out = run_sh("printf 'a\\000b\\377\\000'; printf '\\000\\200' >&2");
    // The explicit length is needed because the literal contains NUL bytes; without it the string
    // would end after "a".
    EXPECT_EQ(out.stdout_text, std::string("a\0b\xff\0", 5));
    EXPECT_EQ(out.stderr_text, std::string("\0\x80", 2));
}

// A runner that drains one pipe before the other deadlocks in one of these orders; ctest's timeout
// turns such a hang into a failure.
TEST(ProcessRun, DrainsLargeOutputOnBothStreams) {
    const std::string out_mib = "head -c 1048576 /dev/zero | tr '\\0' o";
    const std::string err_mib = "head -c 1048576 /dev/zero | tr '\\0' e >&2";
    // One MiB is far more than a default Linux pipe holds, so a writer blocks until somebody
    // reads. The third script writes both streams at once, and its wait keeps the shell alive
    // until both writers are done.
    const std::string scripts[] = {
        out_mib + "; " + err_mib,
        err_mib + "; " + out_mib,
        "(" + out_mib + ") & (" + err_mib + ") & wait",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        const auto out = run_sh(script);
        EXPECT_TRUE(out.success());
        EXPECT_EQ(out.stdout_text.size(), 1048576u);
        EXPECT_EQ(out.stderr_text.size(), 1048576u);
        // Together with the sizes this shows that no byte was lost and none crossed into the other
        // stream.
        EXPECT_EQ(out.stdout_text.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(out.stderr_text.find_first_not_of('e'), std::string::npos);
    }
}

// Keeps an inheritable descriptor open for the length of a test, so that a child receiving the
// parent's whole descriptor table would give itself away.
class ProcessInheritance : public ::testing::Test {
protected:
    void SetUp() override {
        leaked_fd_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        ASSERT_GE(leaked_fd_, 0);
        // Confirms the precondition. With the close-on-exec flag set, the kernel would close the
        // descriptor by itself and the test would pass without proving anything.
        ASSERT_EQ(::fcntl(leaked_fd_, F_GETFD) & FD_CLOEXEC, 0);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when the descriptor may still be -1.
        if (leaked_fd_ >= 0) ::close(leaked_fd_);
    }
    int leaked_fd_ = -1;
};

TEST_F(ProcessInheritance, ChildGetsOnlyStandardDescriptors) {
    // `ls` looks at the shell's table from outside, so its own directory handle is not listed.
    const auto out = run_sh("ls /proc/$$/fd; readlink /proc/$$/fd/0");
    // ls prints one name per line when its output is not a terminal. A leaked descriptor would add
    // a line, and the last line shows that stdin is /dev/null rather than the test's own input.
    EXPECT_EQ(out.stdout_text, "0\n1\n2\n/dev/null\n");
    EXPECT_EQ(out.stderr_text, "");
}

// The agent ignores SIGPIPE and threads may block signals; neither may reach the child.
class ProcessSignalState : public ::testing::Test {
protected:
    // The previous disposition and mask are saved for TearDown, because the first belongs to the
    // whole process and the second to the thread that goes on to run later tests.
    void SetUp() override {
        struct sigaction ignore {};
        // An ignored signal stays ignored across exec, unlike a caught one, which falls back to
        // its default. The child therefore inherits this unless the runner resets it.
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe_), 0);
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGUSR1);
        // The blocked mask also survives fork and exec.
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask_), 0);
    }
    void TearDown() override {
        ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    }
    struct sigaction saved_pipe_ {};
    sigset_t saved_mask_{};
};

TEST_F(ProcessSignalState, ChildStartsWithDefaultsAndEmptyMask) {
    // grep reads its own status; a shell would reset its mask on startup and hide a leak.
    const auto out = run_ok({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
    ASSERT_TRUE(out.success()) << out.stderr_text;
    std::istringstream lines(out.stdout_text);
    std::string name;
    std::string hex;
    // Both stay empty until their line is seen, so a missing line fails the test instead of
    // passing for a zero mask.
    std::optional<std::uint64_t> ignored;
    std::optional<std::uint64_t> blocked;
    while (lines >> name >> hex) {
        const auto mask = std::stoull(hex, nullptr, 16);
        if (name == "SigIgn:") ignored = mask;
        if (name == "SigBlk:") blocked = mask;
    }
    ASSERT_TRUE(ignored && blocked) << out.stdout_text;
    // Signal n is bit n-1 of the mask. SIGPIPE is 13 on Linux, so the bit is 1 << 12, or 0x1000.
    // Other ignored signals are tolerated, as the test run may have inherited some itself.
    EXPECT_EQ(*ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << out.stdout_text;
    EXPECT_EQ(*blocked, 0u) << out.stdout_text;
}

TEST_F(ProcessSignalState, SigpipeTerminatesChild) {
    // If SIGPIPE were still ignored in the child, the kill would do nothing and the shell would go
    // on to print "survived".
    const auto out = run_sh("kill -PIPE $$; echo survived");
    EXPECT_TRUE(out.signaled);
    EXPECT_EQ(out.signal, SIGPIPE);
    EXPECT_EQ(out.stdout_text, "");
}

namespace {

// What run_async leaves behind for the test. An empty result means the coroutine never got as far
// as storing one, which is different from a Result that holds an error.
struct AsyncOutcome {
    std::optional<Result<ProcessOutput>> result;
    std::thread::id resumed_on;
    // Ticks are only ever counted up, so a finished run gives zero or more, and -1 marks a run
    // that did not finish.
    int ticks_while_running = -1;
};

// Counts 10 ms waits until done is set, which it notices at its next wake-up. The arguments are
// references to locals of run_in_loop. They need no lock, because both coroutines run on the one
// thread that drives the io_context.
asio::awaitable<void> tick(asio::steady_timer& timer, int& ticks, const bool& done) {
    while (!done) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++ticks;
    }
}

// argv is taken by value so that it lives in the coroutine frame, whatever happens to the caller's
// vector while the command runs.
asio::awaitable<void> run_async(asio::thread_pool::executor_type pool, std::vector<std::string> argv,
                                const int& ticks, bool& done, AsyncOutcome& outcome) {
    // The difference counts only the ticks that fell between starting the command and resuming
    // here.
    const int before = ticks;
    auto result = co_await async_run_process(pool, std::move(argv), asio::use_awaitable);
    outcome.ticks_while_running = ticks - before;
    outcome.resumed_on = std::this_thread::get_id();
    outcome.result = std::move(result);
    // Lets tick end, after which the io_context has no work left and run_for returns without
    // waiting for its deadline.
    done = true;
}

// Runs argv from a coroutine on a one-thread io_context that also drives a ticking timer.
AsyncOutcome run_in_loop(std::vector<std::string> argv) {
    asio::io_context io;
    asio::thread_pool pool(1);
    asio::steady_timer timer(io);
    int ticks = 0;
    bool done = false;
    AsyncOutcome outcome;
    asio::co_spawn(io, tick(timer, ticks, done), asio::detached);
    asio::co_spawn(io, run_async(pool.get_executor(), std::move(argv), ticks, done, outcome), asio::detached);
    // Handlers run on the calling thread, which is why the tests can compare resumed_on with their
    // own thread id.
    io.run_for(20s);
    // The context is stopped once it runs out of work; if the 20 seconds pass first, it is not.
    EXPECT_TRUE(io.stopped()) << "the loop did not finish within the deadline";
    pool.join();
    return outcome;
}

}  // namespace

TEST(ProcessAsync, RunsOffTheLoopAndResumesOnIt) {
    // The sleep leaves room for roughly thirty ticks, while the check below asks for one, so a
    // slow machine does not fail it.
    const auto outcome = run_in_loop({"/bin/sh", "-c", "sleep 0.3; printf done"});
    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_TRUE(*outcome.result) << outcome.result->error().message;
    EXPECT_EQ((*outcome.result)->stdout_text, "done");
    EXPECT_TRUE((*outcome.result)->success());
    // The command was given to the pool's executor, yet the coroutine has to wake on the thread
    // that runs the loop, which is this one.
    EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
    // A loop blocked by the child could not have ticked at all.
    EXPECT_GE(outcome.ticks_while_running, 1);
}

TEST(ProcessAsync, DeliversStartFailure) {
    const auto outcome = run_in_loop({"velkora-test-no-such-program"});
    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_FALSE(*outcome.result);
    EXPECT_EQ(outcome.result->error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
}

TEST(ProcessAsync, PlainCallbackCompletesWithoutAssociatedExecutor) {
    asio::thread_pool pool(1);
    std::optional<Result<ProcessOutput>> received;
    // A bare lambda brings no executor of its own, so no loop is needed for it to be called.
    async_run_process(pool.get_executor(), {"/bin/sh", "-c", "exit 3"},
                      [&](Result<ProcessOutput> r) { received = std::move(r); });
    // join waits for the pool's work to finish, so received is written before this thread reads it
    // and needs no lock.
    pool.join();
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(*received);
    EXPECT_EQ((*received)->exit_code, 3);
}

namespace {

// The pids a script wrote, one per line, to `file`.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
    // Reading stops at the end of the file or at the first thing that is not a number. A file that
    // cannot be opened gives an empty list.
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Gone, or a zombie waiting for a parent that is not ours to reap it.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself contain ")", so the last one
    // is taken. In "42 (a) b) Z 1" it is at index 8, and the state letter is at index 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 20 ms and looks at least once. A killed process does not vanish at the instant the
// signal is sent, so a single look could come too early.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has_ended(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ends processes a case left running on purpose.
struct Reaper {
    // The path is kept rather than the pids, because the script writes them after the Reaper is
    // built. The tests declare it after the TempDir, so it is destroyed first, while the directory
    // object still exists.
    std::filesystem::path pid_file;
    ~Reaper() {
        for (pid_t pid : pids_in(pid_file)) ::kill(pid, SIGKILL);
    }
};

}  // namespace

TEST(ProcessLimit, RunsTheCommandInAProcessGroupOfItsOwn) {
    // Field 5 of the stat line is the process group. Cutting at spaces works because the shell's
    // name, "(sh)", contains none.
    const auto out = run_sh("echo $$; cut -d' ' -f5 /proc/$$/stat");
    std::istringstream lines(out.stdout_text);
    pid_t pid = 0;
    pid_t group = -1;
    lines >> pid >> group;
    EXPECT_GT(pid, 0) << out.stdout_text;
    EXPECT_EQ(group, pid) << out.stdout_text;
    // If the child shared the test's group, killing that group at a time limit would take the test
    // down too.
    EXPECT_NE(group, ::getpgrp());
}

TEST(ProcessLimit, KillsTheWholeGroupAtTheLimitAndFails) {
    struct Case {
        const char* name;
        std::string script;  // writes its pids to $1
    };
    // The first script has a child that must die with it. The second closes both streams, so the
    // end of the output must not be taken for the end of the process. The third shrugs off
    // SIGTERM, so it takes a signal that cannot be ignored.
    const Case cases[] = {
        {"hangs with a child", "sleep 600 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait"},
        {"closes its output, then hangs", "echo $$ > \"$1\"; exec >&- 2>&-; sleep 600"},
        {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; while :; do sleep 1; done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarnoki::testing::TempDir dir;
        const auto pid_file = dir / "pids";
        Reaper reaper{pid_file};
        const auto started = std::chrono::steady_clock::now();
        // The "sh" after the script becomes $0, which puts the pid file's path in $1.
        const auto result = run_process({"/bin/sh", "-c", c.script, "sh", pid_file.string()}, 500ms);
        // Far above the 500 ms limit, to allow for a slow machine, and far below the 600 seconds a
        // caller would wait for the sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "the command did not end within 500 ms and was killed");
        const auto pids = pids_in(pid_file);
        // Without this an empty file would let the loop below pass with nothing checked.
        EXPECT_FALSE(pids.empty());
        for (pid_t pid : pids) EXPECT_TRUE(ends_within(pid, 20s)) << "pid " << pid << " outlived the limit";
    }
}

TEST(ProcessLimit, ABackgroundProcessHoldingTheOutputDoesNotHoldTheCaller) {
    struct Case {
        const char* name;
        const char* redirect;  // of the background process
    };
    // The redirect decides which pipe the sleep keeps open: none leaves it both, "2>/dev/null"
    // only stdout, and ">/dev/null" only stderr.
    const Case cases[] = {{"both streams", ""}, {"stdout", "2>/dev/null"}, {"stderr", ">/dev/null"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarnoki::testing::TempDir dir;
        const auto pid_file = dir / "pids";
        Reaper reaper{pid_file};
        // The shell exits with 3 at once while the sleep still holds the write end of a pipe, so a
        // runner that reads until end of file would be stuck long after the command ended.
        const std::string script =
            std::string("printf before; printf err >&2; sleep 600 ") + c.redirect + " & echo $! > \"$1\"; exit 3";
        const auto started = std::chrono::steady_clock::now();
        const auto result = run_process({"/bin/sh", "-c", script, "sh", pid_file.string()}, 60s);
        // Below both the 60 second limit and the 600 second sleep, so neither of them can be what
        // let the call return.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, 3);
        EXPECT_EQ(result->stdout_text, "before");
        EXPECT_EQ(result->stderr_text, "err");
        // Left running: only a time limit ends what a command started.
        const auto pids = pids_in(pid_file);
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_FALSE(has_ended(pids.front()));
    }
}

TEST(ProcessLimit, TheAsyncRunnerDeliversTheTimeout) {
    asio::thread_pool pool(1);
    std::optional<Result<ProcessOutput>> received;
    // exec replaces the shell with sleep, leaving a single process to kill.
    async_run_process(pool.get_executor(), {"/bin/sh", "-c", "exec sleep 600"}, 1s,
                      [&](Result<ProcessOutput> r) { received = std::move(r); });
    pool.join();
    ASSERT_TRUE(received.has_value());
    ASSERT_FALSE(*received);
    // The limit is worded by its size: 1s reads "1 second" here, while 500ms reads "500 ms" in the
    // synchronous test.
    EXPECT_EQ(received->error().message, "the command did not end within 1 second and was killed");
}
