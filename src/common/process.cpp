#include "common/process.hpp"

#include "common/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnoki::common {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept {
        // Retrying close() after EINTR could close a descriptor another thread just got.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// O_CLOEXEC from the start: a process spawned concurrently by another thread must not inherit our ends.
int open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read_end = Fd(fds[0]);
    pipe.write_end = Fd(fds[1]);
    return 0;
}

// Whether the file could be executed, as execve would judge it before looking at its contents.
int executable(const std::string& candidate) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(candidate.c_str(), X_OK) == 0 ? 0 : errno;
}

// Where execvp would find the program: a name with a slash is used as it is, otherwise PATH is searched. A missing or
// unexecutable program is reported from here too: a start under a user-mode emulator does not report exec failures.
int resolve_program(const std::string& name, std::string& path) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        path = name;
        return executable(name);
    }
    const char* env_path = std::getenv("PATH");
    std::string_view dirs = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    int failure = ENOENT;
    for (;;) {
        const auto colon = dirs.find(':');
        std::string candidate(dirs.substr(0, colon));
        if (candidate.empty()) candidate = ".";
        candidate.append("/").append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = std::move(candidate);
                return 0;
            }
            failure = EACCES;  // keep looking, as the shell does, but remember why this one was passed over
        }
        if (colon == std::string_view::npos) return failure;
        dirs.remove_prefix(colon + 1);
    }
}

// The spawn attributes and file actions, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready_) ::posix_spawnattr_destroy(&attributes);
    }

    // Stdin from /dev/null, the two pipes as stdout and stderr, nothing else inherited (this also catches descriptors
    // other code opened without O_CLOEXEC); default signal dispositions, since the agent ignores SIGPIPE; an empty
    // signal mask; and a process group of its own, so that a time limit can end it with everything it started.
    int prepare(int stdout_fd, int stderr_fd) {
        if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
        actions_ready_ = true;
        if (int e = ::posix_spawnattr_init(&attributes)) return e;
        attributes_ready_ = true;
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
        for (int e : {::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                      ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO),
                      ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO),
                      ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
                      ::posix_spawnattr_setsigdefault(&attributes, &all),
                      ::posix_spawnattr_setsigmask(&attributes, &none), ::posix_spawnattr_setpgroup(&attributes, 0),
                      ::posix_spawnattr_setflags(&attributes, flags)}) {
            if (e != 0) return e;
        }
        return 0;
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

private:
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

// Starts the child; returns its pid, or the errno of a failed start (a program that cannot be executed included).
// posix_spawn starts it without copying the agent's memory, as fork would: a fork of a multi-threaded process copies
// its page tables and then makes every thread fault on each page it writes, at every authorization.
int spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd, pid_t& pid) {
    std::string program;
    if (int e = resolve_program(argv[0], program)) return e;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    if (int e = setup.prepare(stdout_fd, stderr_fd)) return e;
    if (int e = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), environ)) return e;
    // Also from this side: where the start returns before the child has run (an emulator's), the group then exists
    // already for a time limit to end. After the exec this fails harmlessly.
    ::setpgid(pid, pid);
    return 0;
}

// How long output may still come from a background process of the child once the child itself has exited.
constexpr auto kGraceAfterExit = std::chrono::milliseconds(500);
// How often a child with closed or silent pipes is looked at.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Clock::duration wait) {
    if (wait <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

// "60 seconds", or "250 ms" for limits that are not whole seconds.
std::string limit_text(Clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

// Reads both streams together (a child blocked on a full stderr pipe would otherwise never close stdout) until the
// child has exited and its pipes are closed, or a short grace after its exit has passed: a background process it
// left behind may hold the pipes for ever. Returns false when the time limit came first; the child is then still
// running and not reaped.
bool drain_and_wait(pid_t pid, int stdout_fd, int stderr_fd, Clock::time_point deadline, ProcessOutput& out,
                    int& status) {
    pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
    int open_streams = 2;
    bool reaped = false;
    Clock::time_point grace_end{};
    char buf[65536];
    for (;;) {
        if (!reaped) {
            const pid_t waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == pid || (waited < 0 && errno == ECHILD)) {
                if (waited < 0) status = -1;  // reaped elsewhere: no status to report
                reaped = true;
                grace_end = Clock::now() + kGraceAfterExit;
            }
        }
        const auto now = Clock::now();
        if (reaped && (open_streams == 0 || now >= grace_end)) return true;
        if (!reaped && now >= deadline) return false;
        // Wakes for output, the next look at the child, the grace's end or the limit, whichever is first.
        const auto wake = reaped ? grace_end : std::min(deadline, now + kExitCheckInterval);
        const int ready = ::poll(fds, 2, poll_timeout_ms(wake - now));
        if (ready <= 0) continue;  // EINTR or a timeout: look again
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open_streams;
            }
        }
    }
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, std::chrono::steady_clock::duration time_limit) {
    if (argv.empty()) return make_error("cannot run a process without a program name");
    const auto deadline = Clock::now() + time_limit;

    Pipe out_pipe;
    Pipe err_pipe;
    if (int e = open_pipe(out_pipe)) return make_error(os_error_text(e));
    if (int e = open_pipe(err_pipe)) return make_error(os_error_text(e));

    pid_t pid = -1;
    if (int e = spawn(argv, out_pipe.write_end.get(), err_pipe.write_end.get(), pid)) {
        return make_error(os_error_text(e));
    }

    // Our copies of the write ends would keep the pipes open forever.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    ProcessOutput output;
    int status = 0;
    const bool ended = drain_and_wait(pid, out_pipe.read_end.get(), err_pipe.read_end.get(), deadline, output, status);
    // Closed before anything else so a process still writing gets EPIPE instead of hanging.
    out_pipe.read_end.reset();
    err_pipe.read_end.reset();

    if (!ended) {
        // The child leads its own group: this reaches whatever it started, too.
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return make_error("the command did not end within " + limit_text(time_limit) + " and was killed");
    }
    // A status of -1 (the child was reaped elsewhere) leaves exit_code at -1.
    if (status == -1) return output;
    if (WIFEXITED(status)) {
        output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.signaled = true;
        output.signal = WTERMSIG(status);
    }
    return output;
}

}  // namespace tarnoki::common
