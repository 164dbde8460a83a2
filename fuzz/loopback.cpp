/*
 * Runs the targets' clients and servers as tasks on one io_context, which advances only while
 * run_until or settle pumps it. Listener accepts connections and spawns a session for each, while
 * exchange plays a raw client against a port. read_head and answer_and_drain are steps for
 * scripted sessions. A task still waiting when a call returns stays on the context and resumes in
 * whichever call pumps it next.
 */
#include "loopback.hpp"

#include "check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace tarnoki::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a dropped connection
// ends a loop rather than escaping through spawn.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeadline = std::chrono::seconds(10);

// End of stream and a failed read end this alike. With a null `kept` the bytes are discarded.
asio::awaitable<void> drain(tcp::socket& socket, std::string* kept) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
        if (ec) break;
        if (kept != nullptr) kept->append(buffer.data(), n);
    }
}

}  // namespace

asio::io_context& io() {
    static asio::io_context context(1);
    return context;
}

void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        // A context that has run out of work stays stopped, and would run no new handlers until
        // restarted.
        if (io().stopped()) io().restart();
        // The short slice brings the loop back to the deadline check even when no handler becomes
        // ready.
        io().run_one_for(std::chrono::milliseconds(100));
    }
}

void settle() {
    for (;;) {
        if (io().stopped()) io().restart();
        // One handler can make another ready, so only a poll that ran none ends the loop.
        if (io().poll() == 0) return;
    }
}

void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io(), std::move(task), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

Listener::Listener(Session session) {
    auto acceptor = std::make_shared<tcp::acceptor>(io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor->local_endpoint().port();
    // Captures nothing: parameters are kept in the coroutine's frame, whereas captures would be
    // gone once this constructor returns and the lambda is destroyed.
    auto serve = [](std::shared_ptr<tcp::acceptor> acceptor, Session session) -> asio::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kAwait);
            FUZZ_CHECK(!ec);
            spawn(session(std::move(socket)));
        }
    };
    spawn(serve(std::move(acceptor), std::move(session)));
}

std::string exchange(std::uint16_t port, std::string_view bytes) {
    tcp::socket socket(io());
    std::optional<boost::system::error_code> connected;
    // Asynchronous: libFuzzer's timer signal would interrupt a blocking connect.
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](boost::system::error_code ec) { connected = ec; });
    run_until([&] { return connected.has_value(); });
    FUZZ_CHECK(!*connected);
    std::string received;
    bool ended = false;
    auto read = [](tcp::socket& socket, std::string& received, bool& ended) -> asio::awaitable<void> {
        co_await drain(socket, &received);
        ended = true;
    };
    // Reading starts before the write, so a server that answers early cannot fill the buffers and
    // stall both sides.
    spawn(read(socket, received, ended));
    bool written = bytes.empty();
    if (!written) {
        // A failed write counts as written too, since the server may close before taking
        // everything.
        asio::async_write(socket, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) { written = true; });
    }
    run_until([&] { return written; });
    settle();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    run_until([&] { return ended; });
    return received;
}

asio::awaitable<std::string> read_head(tcp::socket& socket, std::size_t limit) {
    std::string head;
    std::array<char, 1024> buffer;
    // The whole head is searched after each read because the blank line may be split between two
    // reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < limit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
        if (ec) break;
        head.append(buffer.data(), n);
    }
    co_return head;
}

asio::awaitable<void> answer_and_drain(tcp::socket& socket, std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), kAwait);  // a peer that left early is no fault
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing a socket with unread bytes can reset the connection and cost the peer the end of the
    // answer, hence the reading on.
    co_await drain(socket, nullptr);
}

}  // namespace tarnoki::fuzz
