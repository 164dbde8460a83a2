/*
 * Runs a scriptable websocket server on a thread of its own, on a free loopback port. Each
 * accepted socket becomes a coroutine that does the TLS handshake if asked for, reads and records
 * the upgrade request, accepts it and then hands the connection to the test's script. Live
 * sessions and the stopping flag belong to the server thread, while notes and handshakes are
 * shared with the test's threads under one mutex. Destruction posts the stop to the server thread,
 * which closes the sockets so that the coroutines end and the thread can be joined.
 */
#include "common/ws/ws_test_server.hpp"

#include "support/accept_loop.hpp"
#include "support/tls_or_plain.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace tarnoki::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values in a tuple instead of exceptions, so a connection that ends is an
// ordinary result for a script.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct WsTestServer::Impl {
    explicit Impl(Script s, Options o) : script(std::move(s)), options(std::move(o)), acceptor(io) {}

    // Declared before the io_context: the sessions it may still hold when destroyed refer to these.
    Script script;
    Options options;
    std::optional<ServerTls> tls;
    std::list<std::function<void()>> stoppers;  // server thread only: ends one live connection each
    // Guards handshakes and notes, which the server thread appends to and the test's threads copy.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Handshake> handshakes;
    std::vector<std::string> notes;

    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    // Fulfilled when io.run() returns. The destructor can wait for it with a time limit, which
    // joining a thread does not offer.
    std::promise<void> ran_out;
    bool stopping = false;  // server thread only

    void add_note(std::string text) {
        {
            std::lock_guard lock(mutex);
            notes.push_back(std::move(text));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into the
        // mutex.
        changed.notify_all();
    }

    asio::awaitable<void> serve(tcp::socket socket);
    void start(tcp::socket socket);
    // The flag is set first, so a session that starts after this loop shuts itself. Closing a
    // socket only queues the completions of its pending operations, so no session removes its
    // stopper while the loop walks the list.
    void stop() {
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        for (auto& stopper : stoppers) stopper();
    }
};

namespace {

class Side final : public ServerSide {
public:
    Side(tcp::socket socket, asio::ssl::context* tls) : ws(std::move(socket), tls), released(ws.get_executor()) {
        // The timer never expires by itself; only a cancel ends a wait on it.
        released.expires_at(asio::steady_timer::time_point::max());
    }

    asio::awaitable<std::optional<std::string>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, kAwait);
        if (ec) {
            // Kept for the script, which can tell a close frame from an abrupt end by it.
            end = ec;
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }
    asio::awaitable<bool> send_text(std::string text) override {
        ws.text(true);
        // The text is a by-value parameter and lives in the coroutine frame, so the buffer stays
        // valid until the write completes.
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
        co_return !ec;
    }
    asio::awaitable<bool> send_binary(std::string bytes) override {
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), kAwait);
        co_return !ec;
    }
    asio::awaitable<bool> send_ping(std::string payload) override {
        // The protocol limits a ping's payload to 125 bytes.
        const websocket::ping_data data(payload.data(), payload.size());
        auto [ec] = co_await ws.async_ping(data, kAwait);
        co_return !ec;
    }
    asio::awaitable<bool> send_close(std::uint16_t code, std::string reason) override {
        // The code takes two of the 125 bytes a close frame may carry, which leaves 123 for the
        // reason.
        const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        auto [ec] = co_await ws.async_close(why, kAwait);
        co_return !ec;
    }
    asio::awaitable<void> hold() override { co_await released.async_wait(kAwait); }
    asio::awaitable<std::optional<std::size_t>> read_slowly(std::size_t bytes_per_second) override {
        // Each piece is taken no sooner than the pace allows.
        std::string piece(std::max<std::size_t>(bytes_per_second / 20, 1), '\0');
        asio::steady_timer pace(ws.get_executor());
        const auto start = asio::steady_timer::clock_type::now();
        std::size_t total = 0;
        do {
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(piece), kAwait);
            if (ec) {
                end = ec;
                co_return std::nullopt;
            }
            total += n;
            // The due time follows from the start and the total, not from the previous read, so
            // small delays do not add up: 1 MiB at 2 MiB per second is due 500 ms after the start.
            pace.expires_at(start + std::chrono::microseconds(std::uint64_t{total} * 1'000'000 / bytes_per_second));
            co_await pace.async_wait(kAwait);
        } while (!ws.is_message_done());
        co_return total;
    }
    // Closes the TCP socket beneath TLS and websocket, so the client gets no close frame.
    // Cancelling the timer frees a script that is in hold().
    void shut() {
        error_code ignored;
        ws.next_layer().lowest().close(ignored);
        released.cancel();
    }

    // Declared before the timer, which takes its executor from the stream.
    websocket::stream<TlsOrPlain<tcp::socket>> ws;
    asio::steady_timer released;
};

}  // namespace

asio::awaitable<void> WsTestServer::Impl::serve(tcp::socket socket) {
    auto side = std::make_shared<Side>(std::move(socket), options.tls ? &tls->context : nullptr);
    const auto stopper = stoppers.insert(stoppers.end(), [side] { side->shut(); });
    // Removes the stopper on every way out, including an early return, an exception and a
    // suspended coroutine destroyed with the io_context. Erasing from a list leaves the other
    // sessions' iterators valid.
    struct Forget {
        std::list<std::function<void()>>& list;
        std::list<std::function<void()>>::iterator it;
        ~Forget() { list.erase(it); }
    } forget{stoppers, stopper};
    // stop() has already walked the list by then, so this session closes its own socket and its
    // next operation fails.
    if (stopping) side->shut();

    side->note = [this](std::string text) { add_note(std::move(text)); };
    // The callback is stored in the stream that the side owns, so it holds a plain pointer; a
    // shared one would form a cycle and keep the side alive.
    side->ws.control_callback([raw = side.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) raw->pongs.emplace_back(payload.data(), payload.size());
    });
    if (auto* secure = side->ws.next_layer().tls()) {
        auto [ec] = co_await secure->async_handshake(asio::ssl::stream_base::server, kAwait);
        if (ec) co_return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // Read here and not by async_accept, so that the target and header names can be recorded; the
    // parsed request is passed on to async_accept below.
    auto [read_ec, n] = co_await beast::http::async_read(side->ws.next_layer(), buffer, request, kAwait);
    if (read_ec) co_return;
    Handshake record{std::string(request.target()), {}};
    for (const auto& field : request) record.header_names.emplace_back(field.name_string());
    {
        std::lock_guard lock(mutex);
        // Recorded before the upgrade is answered, so a test whose client has connected will find
        // the entry.
        handshakes.push_back(std::move(record));
    }
    changed.notify_all();
    auto [accept_ec] = co_await side->ws.async_accept(request, kAwait);
    if (accept_ec) co_return;
    co_await script(*side);
}

void WsTestServer::Impl::start(tcp::socket socket) {
    auto report = [](std::exception_ptr e) {
        // Leaves through io.run(), which the server thread does not catch, so a script that throws
        // ends the test program instead of going unnoticed.
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io, serve(std::move(socket)), report);
}

WsTestServer::WsTestServer(Script script) : WsTestServer(std::move(script), Options{}) {}

WsTestServer::WsTestServer(Script script, Options options)
    : impl_(std::make_unique<Impl>(std::move(script), std::move(options))) {
    Impl& impl = *impl_;
    if (impl.options.tls) impl.tls.emplace(nullptr, impl.options.certificate_names, impl.options.certificate_ips);
    // Port 0 lets the system choose a free one; the number is known only after the bind.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(local.protocol());
    impl.acceptor.bind(local);
    // Listening starts before the constructor returns, so a client may connect at once even if the
    // thread has not run yet.
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    auto loop = accept_loop(impl.acceptor, impl.stopping, [&impl](tcp::socket s) { impl.start(std::move(s)); });
    asio::co_spawn(impl.io, std::move(loop), asio::detached);
    // Started last: the accept loop is already queued, and without any work run() would return
    // immediately.
    impl.thread = std::thread([&impl] {
        impl.io.run();
        impl.ran_out.set_value();
    });
}

// Every session ends once its socket is closed; a script that would not is cut off after a while.
WsTestServer::~WsTestServer() {
    Impl& impl = *impl_;
    auto done = impl.ran_out.get_future();
    // Posted because the stoppers, the flag and the acceptor are used on the server thread.
    asio::post(impl.io, [&impl] { impl.stop(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) impl.io.stop();
    impl.thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view target) const {
    return std::string(impl_->options.tls ? "wss" : "ws") + "://localhost:" + std::to_string(impl_->port) +
           std::string(target);
}

// The static empty path gives a plain server something to return a reference to.
const std::filesystem::path& WsTestServer::ca_file() const {
    static const std::filesystem::path none;
    return impl_->tls ? impl_->tls->ca_file : none;
}

std::vector<WsTestServer::Handshake> WsTestServer::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::vector<std::string> WsTestServer::notes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->notes;
}

// Looks for an exact match before waiting, so a note already there is found even with a zero
// timeout. Blocks the calling thread otherwise.
bool WsTestServer::wait_for_note(std::string_view note, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto& n : impl_->notes)
            if (n == note) return true;
        return false;
    });
}

}  // namespace tarnoki::testing
