#pragma once
// Real clients against the web server: curl over HTTP/1.1 and HTTP/2 with prior knowledge, and a plain socket
// for what curl will not send.

#include "common/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnoki::web::testing {

enum class Protocol { Http1, Http2 };

inline const char* name(Protocol p) { return p == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2"; }

struct Answer {
    std::string status_line;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view wanted) const {
        for (const auto& [name, value] : headers) {
            if (name == wanted) return value;
        }
        return std::nullopt;
    }
};

// One HTTP/1.x answer from raw bytes; 1xx interim answers are passed over. `rest` gets what follows its head.
inline Answer parse_head(std::string_view raw, std::string_view& rest) {
    for (;;) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos) throw std::runtime_error("no answer head in: " + std::string(raw));
        std::string_view head = raw.substr(0, end);
        raw.remove_prefix(end + 4);
        Answer answer;
        const auto line_end = head.find("\r\n");
        answer.status_line = std::string(head.substr(0, line_end));
        answer.status = static_cast<unsigned>(std::stoul(answer.status_line.substr(answer.status_line.find(' ') + 1)));
        head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
        while (!head.empty()) {
            const auto next = head.find("\r\n");
            const std::string_view line = head.substr(0, next);
            const auto colon = line.find(':');
            std::string field(line.substr(0, colon));
            for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
            answer.headers.emplace_back(std::move(field), std::move(value));
            head = next == std::string_view::npos ? std::string_view{} : head.substr(next + 2);
        }
        if (answer.status >= 200) {
            rest = raw;
            return answer;
        }
    }
}

// curl with `args` (the URL among them); the answer with its head as curl received it.
inline Answer curl(Protocol protocol, std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "-i", "--path-as-is", "--max-time", "60"};
    argv.push_back(protocol == Protocol::Http2 ? "--http2-prior-knowledge" : "--http1.1");
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = common::run_process(argv, std::chrono::seconds(90));
    if (!out) throw std::runtime_error(out.error().message);
    if (out->exit_code != 0) throw std::runtime_error("curl failed: " + out->stderr_text);
    std::string_view rest;
    Answer answer = parse_head(out->stdout_text, rest);
    answer.body = std::string(rest);
    return answer;
}

// Sends `request` as it is on a fresh connection and reads until the server closes it.
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // A server that never closes fails the read instead of hanging the test.
    const timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    return received;
}

// A connection of the test's own that stays open between its exchanges.
class KeptConnection {
public:
    explicit KeptConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        const timeval limit{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Sends `request` and reads one answer (its body by Content-Length); the status, 0 when none came.
    unsigned exchange(std::string_view request) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(request), ec);
        const std::size_t head = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(received_), "\r\n\r\n", ec);
        if (ec) return 0;
        std::string_view rest;
        const Answer answer = parse_head(received_, rest);
        const std::size_t length = std::stoul(answer.header("content-length").value_or("0"));
        if (received_.size() < head + length) {
            boost::asio::read(socket_, boost::asio::dynamic_buffer(received_),
                              boost::asio::transfer_exactly(head + length - received_.size()), ec);
        }
        received_.erase(0, head + length);
        return ec ? 0 : answer.status;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string received_;
};

struct Trickled {
    bool closed = false;  // by the server, before everything was sent
    std::string received;
};

// Sends `head` at once and then `rest` one byte every `pause`, until the server closes the connection or all of
// it is out.
inline Trickled trickle(std::uint16_t port, std::string_view head, std::string_view rest,
                        std::chrono::milliseconds pause) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    const int fd = socket.native_handle();
    Trickled out;
    const auto send = [&](std::string_view bytes) {
        return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    bool sending = send(head);
    for (std::size_t i = 0; sending && i <= rest.size(); ++i) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(pause.count())) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.received.append(buffer, static_cast<std::size_t>(n));
        }
        sending = i == rest.size() || send(rest.substr(i, 1));
    }
    out.closed = out.closed || !sending;
    return out;
}

}  // namespace tarnoki::web::testing
