#include "tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tarnoki::testing {

namespace {

std::optional<std::string> find_program() {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
        const auto path = std::filesystem::path(dir) / "tinyproxy";
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::nullopt;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// tinyproxy cannot listen on port 0: take a port the kernel hands out and give it back.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(Options options) {
    const auto program = find_program();
    if (!program) {
        error_ = "tinyproxy is not installed (apt-get install tinyproxy)";
        return;
    }
    port_ = free_port();
    std::string config = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Info\n"
                         "DisableViaHeader Yes\n";
    for (const auto port : options.connect_ports) config += "ConnectPort " + std::to_string(port) + "\n";
    if (options.basic_auth) {
        config += "BasicAuth " + options.basic_auth->first + " " + options.basic_auth->second + "\n";
    }
    const auto config_file = dir_.write("tinyproxy.conf", config);
    const auto log_file = dir_ / "tinyproxy.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Through setpriv, so that it ends with the test however the test ends.
    std::string setpriv = "/usr/bin/setpriv", signal = "--pdeathsig", kill = "KILL", end = "--";
    std::string arg0 = *program, arg1 = "-d", arg2 = "-c", arg3 = config_file.string();
    char* argv[] = {setpriv.data(), signal.data(), kill.data(), end.data(), arg0.data(),
                    arg1.data(), arg2.data(), arg3.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, setpriv.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        error_ = "cannot start tinyproxy";
        return;
    }

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "tinyproxy exited: " + TempDir::read(log_file);
            return;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            error_ = "tinyproxy did not start listening";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Tinyproxy::~Tinyproxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace tarnoki::testing
