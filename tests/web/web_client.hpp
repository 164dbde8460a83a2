#pragma once
// Real clients against the web server: curl over HTTP/1.1 and HTTP/2 with prior knowledge, and a plain socket
// for what curl will not send.

#include "common/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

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

}  // namespace tarnoki::web::testing
