#pragma once
// Children that tests start end with the test: one killed by a signal, a sanitizer's abort or CTest's time-out
// leaves none of them running. The signal comes when the thread that forked the child ends, so children are
// started from the test's own thread.

#include <sys/prctl.h>

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

namespace tarnoki::testing {

// In a forked child, before exec (async-signal-safe): KILL once `parent` is gone, and at once if it went already.
inline void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
}

// `command` run through setpriv, for children forked by code that cannot arm the signal itself (run_process).
inline std::vector<std::string> dying_with_parent(std::vector<std::string> command) {
    command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return command;
}

}  // namespace tarnoki::testing
