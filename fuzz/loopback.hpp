#pragma once
// The network around the targets that feed a client or a server of the agent: one io_context run on the fuzzer's
// own thread, peers on the loopback interface, and runs that end when a step is done or its deadline has passed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnoki::fuzz {

boost::asio::io_context& io();

// Runs the context until `done` holds. An input that takes longer than a few seconds fails: libFuzzer's own limit
// reports a hang sooner, and the corpus replay gets a clear failure rather than a stuck case.
void run_until(const std::function<bool()>& done);

// Runs what is ready until nothing is: bytes written on the loopback interface are already at the other end, so
// afterwards every peer has taken and answered what it can.
void settle();

// Starts `task` on the context; an exception that escapes it fails the input.
void spawn(boost::asio::awaitable<void> task);

// A listener on 127.0.0.1 at a free port; each connection goes to `session`, as a task of its own.
class Listener {
public:
    using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
    explicit Listener(Session session);
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

// A client's connection: the bytes written, the write side shut once the server has settled, and everything the
// server sends read until it closes. Returns what the server sent.
std::string exchange(std::uint16_t port, std::string_view bytes);

// Reads until the peer has sent a blank line (the end of an HTTP head) or closed; at most `limit` bytes.
boost::asio::awaitable<std::string> read_head(boost::asio::ip::tcp::socket& socket, std::size_t limit = 64 * 1024);

// Writes `bytes`, shuts the write side and reads until the peer closes.
boost::asio::awaitable<void> answer_and_drain(boost::asio::ip::tcp::socket& socket, std::string bytes);

}  // namespace tarnoki::fuzz
