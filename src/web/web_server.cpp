#include "web/web_server.hpp"

#include "common/os_error.hpp"
#include "common/workers.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"
#include "web/http1.hpp"
#include "web/http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr std::string_view TARGET = "tarnoki::web_server";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Connections that went away before they were taken are no reason to wait.
bool gone_before_accepted(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

std::string_view received(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Holds one of the server's connection places for as long as its connection lives.
class ConnectionPlace {
public:
    explicit ConnectionPlace(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) { ++*open_; }
    ConnectionPlace(ConnectionPlace&&) noexcept = default;
    ConnectionPlace& operator=(ConnectionPlace&&) = delete;
    ~ConnectionPlace() {
        if (open_) --*open_;
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

// `place` is held until the connection ends.
asio::awaitable<void> serve_connection(tcp::socket socket, [[maybe_unused]] ConnectionPlace place,
                                       parts::cc::SharedConnectionMode mode, RouteSources sources,
                                       ServerLimits limits) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Enough of the first bytes to tell the protocols apart: an HTTP/1 request differs from the preface early.
    // They belong to the first request, and so come within the limit on its head.
    auto began = std::chrono::steady_clock::now();
    while (buffer.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(received(buffer))) {
        if (buffer.size() == 0) {
            stream.expires_after(limits.idle);
        } else {
            stream.expires_at(began + limits.request_head);
        }
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
        if (ec) co_return;
        if (buffer.size() == 0) began = std::chrono::steady_clock::now();
        buffer.commit(n);
    }
    RequestHandler handler = [mode = std::move(mode), sources = std::move(sources)](std::string target) {
        return handle_request(std::move(target), mode, sources);
    };
    if (received(buffer).starts_with(kHttp2Preface)) {
        stream.expires_never();
        co_await serve_http2(stream.release_socket(), std::string(received(buffer)), std::move(handler), limits);
    } else {
        co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), limits, began);
    }
}

}  // namespace

WebServer::WebServer(tcp::endpoint addr, parts::cc::SharedConnectionMode mode, RouteSources sources,
                     ServerLimits limits)
    : addr_(addr), mode_(std::move(mode)), sources_(std::move(sources)), limits_(limits) {}

common::Result<tcp::acceptor> WebServer::bind(asio::any_io_executor executor) const {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(addr_.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(addr_, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::make_error(common::os_error_text(ec.value()));
    return acceptor;
}

asio::awaitable<void> WebServer::start() const {
    auto acceptor = bind(co_await asio::this_coro::executor);
    if (!acceptor) {
        LOG_ERROR(TARGET, "Web server error: {}", acceptor.error().message);
        co_return;
    }
    co_await serve(*acceptor);
}

asio::awaitable<void> WebServer::serve(tcp::acceptor& acceptor) const {
    const auto executor = co_await asio::this_coro::executor;
    const auto open = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        // Connections share nothing but the flag: each goes to the next worker, where its socket and its tasks stay.
        auto [ec, socket] = co_await acceptor.async_accept(common::serial_executor(common::spread(executor)), kAwait);
        if (!ec) {
            // Taken off the queue and closed, so that the queue does not fill with connections never served.
            if (open->load() >= limits_.connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            auto strand = socket.get_executor();
            core::spawn_detached(strand,
                                 serve_connection(std::move(socket), ConnectionPlace(open), mode_, sources_, limits_),
                                 std::string(TARGET), "Connection failed");
            continue;
        }
        if (gone_before_accepted(ec)) continue;
        // Out of file descriptors, say: accepting again at once would only spin.
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(kAwait);
    }
}

asio::awaitable<Response> WebServer::handle_request(std::string target, parts::cc::SharedConnectionMode mode) const {
    co_return co_await web::handle_request(std::move(target), std::move(mode), sources_);
}

void spawn_web_server(asio::any_io_executor executor, std::shared_ptr<const WebServer> server) {
    core::spawn_loop(
        executor, [server] { return server->start(); }, std::string(TARGET), "Web server error",
        std::chrono::seconds(1));
}

}  // namespace tarnoki::web
