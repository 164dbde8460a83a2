#pragma once
// Figures of a running process read from /proc: its CPU time so far and the fields of its status file.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnoki::testing {

// User plus system CPU seconds of a process (all its threads) so far.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15; ++i) {
        fields >> field;
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A numeric field of /proc/PID/status ("VmRSS", "VmHWM", "Threads"); -1 when absent.
inline long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// Times the threads of a process have gone to sleep and been woken since they started (voluntary context switches,
// summed over its threads alive now): each is a hand-off or a wait that ended.
inline long thread_wakeups(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
        }
    }
    return total;
}

}  // namespace tarnoki::testing
