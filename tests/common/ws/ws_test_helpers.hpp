#pragma once
// Small pieces shared by the websocket client's tests.

#include "common/ws/websocket.hpp"
#include "common/ws/ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <ostream>
#include <string>

namespace tarnoki::common::ws {

// Shown by GoogleTest when a frame comparison fails.
inline void PrintTo(const Frame& frame, std::ostream* out) {
    *out << to_string(frame.kind) << "(\"" << (frame.data.size() > 80 ? frame.data.substr(0, 80) + "..." : frame.data)
         << "\"";
    if (frame.kind == FrameKind::Close) *out << ", code " << frame.close_code;
    *out << ")";
}

}  // namespace tarnoki::common::ws

namespace tarnoki::common::ws::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServerSide;
using testing::WsTestServer;

constexpr std::chrono::milliseconds kWait = 10s;  // for what must happen

inline ConnectOptions trusting(const WsTestServer& server) {
    ConnectOptions options;
    if (!server.ca_file().empty()) options.extra_ca_file = server.ca_file();
    return options;
}

inline asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

inline Frame text(std::string data) { return Frame{FrameKind::Text, std::move(data), 0}; }

// Echoes every text message back; "binary" is answered with a binary message instead.
// (g++ 12 miscompiles a co_await used directly as a condition or operand, so results are named first.)
inline asio::awaitable<void> echo(ServerSide& side) {
    while (auto message = co_await side.read()) {
        bool sent = false;
        if (*message == "binary") {
            sent = co_await side.send_binary(std::string("\x00\x01\xff", 3));
        } else {
            sent = co_await side.send_text(*message);
        }
        if (!sent) break;
    }
}

// Reads nothing at all, so pings go unanswered.
inline asio::awaitable<void> silent(ServerSide& side) { co_await side.hold(); }

}  // namespace tarnoki::common::ws::test
