#pragma once
// The agent executable started in the background ("start"), its log going to a file, stopped with SIGTERM when
// the test is done with it; should the test itself be killed, the agent goes with it.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnoki::testing {

// The release executables the sandbox tests drive: this machine's and the device's (run under an emulator).
enum class AgentBuild { Native, Armhf };

inline std::string build_name(AgentBuild build) { return build == AgentBuild::Native ? "Native" : "Armhf"; }
inline void PrintTo(AgentBuild build, std::ostream* out) { *out << build_name(build); }

// The command that starts `build`'s agent, or nothing when that build was not handed to the tests:
// VELKORA_AGENT_BIN (default: this build's own agent) and VELKORA_AGENT_ARMHF_BIN, the latter run by
// VELKORA_AGENT_ARMHF_RUNNER (default qemu-arm-static).
inline std::optional<std::vector<std::string>> agent_command(AgentBuild build, const std::string& own_binary) {
    const auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    if (build == AgentBuild::Native) {
        const auto binary = variable("VELKORA_AGENT_BIN");
        return std::vector<std::string>{binary.empty() ? own_binary : binary};
    }
    const auto binary = variable("VELKORA_AGENT_ARMHF_BIN");
    if (binary.empty()) return std::nullopt;
    const auto runner = variable("VELKORA_AGENT_ARMHF_RUNNER");
    return std::vector<std::string>{runner.empty() ? "qemu-arm-static" : runner, binary};
}

class RunningAgent {
public:
    // `command` (the executable, perhaps behind an emulator) runs "start" in `cwd` with the test's own environment
    // plus `extra_env` ("NAME=value").
    RunningAgent(std::vector<std::string> command, const std::filesystem::path& cwd,
                 const std::vector<std::string>& extra_env)
        : log_path_(cwd / "agent.log") {
        // Each name once: given twice, the C library would take the first and qemu the last.
        std::vector<std::string> env(extra_env);
        const auto given = [&extra_env](std::string_view entry) {
            const auto name = entry.substr(0, entry.find('=') + 1);
            return std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& e) { return e.starts_with(name); });
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!given(*e)) env.emplace_back(*e);
        }
        // Everything the child needs is ready before fork: it only changes directory, redirects and executes.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        command.emplace_back("start");
        const std::string program = find_program(command.front());
        std::vector<char*> argv;
        for (auto& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string dir = cwd.string();
        const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            die_with_parent(parent);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(log, 2);
            ::dup2(log, 1);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(log);
    }
    ~RunningAgent() { stop(); }
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    // Stops it (SIGTERM) unless it ended already, and returns its wait status.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    // Kills it at once (SIGKILL), as a power cut would, unless it ended already.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return TempDir::read(log_path_); }

private:
    // A name without a slash is looked up on PATH, before fork: the child only calls async-signal-safe functions.
    static std::string find_program(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto end = dirs.find(':');
            const auto candidate = std::filesystem::path(dirs.substr(0, end)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
        }
        return name;
    }

    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace tarnoki::testing
