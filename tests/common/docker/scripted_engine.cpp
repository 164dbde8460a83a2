#include "scripted_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tarnoki::testing {

ScriptedEngine::ScriptedEngine(std::filesystem::path socket) : socket_(std::move(socket)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("scripted engine: socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("scripted engine: cannot listen on " + path);
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedEngine::~ScriptedEngine() {
    stopping_ = true;
    [[maybe_unused]] const auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
}

void ScriptedEngine::answer(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::vector<ReceivedRequest> ScriptedEngine::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True when `fd` has something to read; false on shutdown or after `limit`.
bool ScriptedEngine::wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    return ready > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

bool ScriptedEngine::stopped_within(std::chrono::milliseconds limit) {
    pollfd wake = {wake_[0], POLLIN, 0};
    return ::poll(&wake, 1, static_cast<int>(limit.count())) > 0;
}

void ScriptedEngine::serve() {
    while (!stopping_) {
        if (!wait_readable(listener_, std::chrono::milliseconds(-1))) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void ScriptedEngine::handle(int fd) {
    std::string received;
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buf[4096];
    for (;;) {
        if (head_end != std::string::npos && received.size() >= head_end + wanted) break;
        if (!wait_readable(fd, std::chrono::milliseconds(-1))) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        received.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            std::istringstream lines(received.substr(0, head_end));
            for (std::string line; std::getline(lines, line);) {
                if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
                    wanted = std::stoul(line.substr(15));
                }
            }
        }
    }
    ScriptedAnswer answer;
    bool scripted = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({received.substr(0, head_end), received.substr(head_end, wanted)});
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
            scripted = true;
        }
    }
    if (!scripted) return;
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
        if (i > 0 && answer.pause.count() > 0 && stopped_within(answer.pause)) return;
        std::string_view rest = answer.pieces[i];
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (answer.stall) stopped_within(std::chrono::milliseconds(-1));
}

std::string http_answer(std::string_view status, std::string_view body, std::string_view headers) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunked_answer(std::string_view status, std::string_view body, std::vector<std::size_t> sizes,
                           std::string_view headers) {
    std::string out =
        "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "Transfer-Encoding: chunked\r\n\r\n";
    const auto add_chunk = [&out](std::string_view data) {
        std::ostringstream size;
        size << std::hex << data.size();
        out += size.str() + "\r\n" + std::string(data) + "\r\n";
    };
    for (const std::size_t size : sizes) {
        const std::size_t n = std::min(size, body.size());
        if (n == 0) break;
        add_chunk(body.substr(0, n));
        body.remove_prefix(n);
    }
    if (!body.empty()) add_chunk(body);
    return out + "0\r\n\r\n";
}

}  // namespace tarnoki::testing
