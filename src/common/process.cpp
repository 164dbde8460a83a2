#include "common/process.hpp"

#include "common/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

class FileActions {
public:
    FileActions() { err_ = ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() {
        if (err_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    int setup(int stdout_fd, int stderr_fd) {
        if (err_ != 0) return err_;
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)) return e;
        // Catches descriptors other code opened without O_CLOEXEC.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int err_ = 0;
};

class SpawnAttributes {
public:
    SpawnAttributes() { err_ = ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() {
        if (err_ == 0) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The agent ignores SIGPIPE and may block signals; children must start from a clean slate,
    // or tools like `yes | head` stop behaving normally.
    int setup() {
        if (err_ != 0) return err_;
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);  // SIGPIPE included
        ::sigemptyset(&none);
        if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
        if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    const posix_spawnattr_t* get() const noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    int err_ = 0;
};

// Reads both streams together: a child blocked on a full stderr pipe would otherwise never close stdout.
void drain(int stdout_fd, int stderr_fd, ProcessOutput& out) {
    pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
    int open_streams = 2;
    char buf[65536];
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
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

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return make_error("cannot run a process without a program name");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe out_pipe;
    Pipe err_pipe;
    if (int e = open_pipe(out_pipe)) return make_error(os_error_text(e));
    if (int e = open_pipe(err_pipe)) return make_error(os_error_text(e));

    FileActions actions;
    if (int e = actions.setup(out_pipe.write_end.get(), err_pipe.write_end.get())) return make_error(os_error_text(e));
    SpawnAttributes attributes;
    if (int e = attributes.setup()) return make_error(os_error_text(e));

    pid_t pid = -1;
    // posix_spawnp reports its failure (exec errors included) as the return value, not in errno.
    if (int e = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ)) {
        return make_error(os_error_text(e));
    }

    // Our copies of the write ends would keep the pipes open forever.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    ProcessOutput output;
    drain(out_pipe.read_end.get(), err_pipe.read_end.get(), output);
    // Closed before waiting so a child still writing after a failed poll gets EPIPE instead of hanging us.
    out_pipe.read_end.reset();
    err_pipe.read_end.reset();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    if (waited == pid) {
        if (WIFEXITED(status)) {
            output.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            output.signaled = true;
            output.signal = WTERMSIG(status);
        }
    }
    return output;
}

}  // namespace tarnoki::common
