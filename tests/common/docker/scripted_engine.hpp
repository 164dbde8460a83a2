#pragma once
// A stand-in for the Docker Engine on a Unix socket: records each request byte for byte and answers with scripted
// raw bytes, so tests see exactly what the client wrote and control exactly what it reads.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnoki::testing {

struct ScriptedAnswer {
    std::vector<std::string> pieces;  // written one after another, `pause` apart
    std::chrono::milliseconds pause{0};
    bool stall = false;  // after the pieces, keep the connection open (unread) until the engine is destroyed
};

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and including the empty line
    std::string body;  // as many bytes as Content-Length announced
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

class ScriptedEngine {
public:
    // Listens on `socket` from construction on; serves one connection at a time on its own thread. Each
    // connection takes the next scripted answer; without one it is closed after its request is read.
    explicit ScriptedEngine(std::filesystem::path socket);
    ~ScriptedEngine();
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    const std::filesystem::path& socket_path() const { return socket_; }
    void answer(ScriptedAnswer answer);
    std::vector<ReceivedRequest> requests() const;

private:
    void serve();
    void handle(int fd);
    bool wait_readable(int fd, std::chrono::milliseconds limit);
    bool stopped_within(std::chrono::milliseconds limit);

    std::filesystem::path socket_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a pipe whose read end turns readable when the engine shuts down
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<ScriptedAnswer> answers_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

// "HTTP/1.1 <status>" with the headers given and a body sized by Content-Length.
std::string http_answer(std::string_view status, std::string_view body, std::string_view headers = {});
// The same with the body sent as chunks of the sizes given, the rest as one last chunk.
std::string chunked_answer(std::string_view status, std::string_view body, std::vector<std::size_t> sizes = {},
                           std::string_view headers = {});

}  // namespace tarnoki::testing
