#pragma once
// The agent executable started in the background ("start"), its log going to a file, stopped with SIGTERM when
// the test is done with it.

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tarnoki::testing {

class RunningAgent {
public:
    // `binary` runs in `cwd` with the test's own environment plus `extra_env` ("NAME=value").
    RunningAgent(const std::string& binary, const std::filesystem::path& cwd, const std::vector<std::string>& extra_env)
        : log_path_(cwd / "agent.log") {
        std::vector<std::string> env(extra_env);
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        // Everything the child needs is ready before fork: it only changes directory, redirects and executes.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary;
        std::string start = "start";
        char* argv[] = {program.data(), start.data(), nullptr};
        const std::string dir = cwd.string();
        const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(log, 2);
            ::dup2(log, 1);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(log);
    }
    ~RunningAgent() { stop(); }
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const { return TempDir::read(log_path_); }

private:
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
};

}  // namespace tarnoki::testing
