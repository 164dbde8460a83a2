#include "web/web_server.hpp"

#include "common/os_error.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"
#include "web/http1.hpp"
#include "web/http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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

asio::awaitable<void> serve_connection(tcp::socket socket, asio::any_io_executor runtime,
                                       parts::cc::SharedConnectionMode mode, RouteSources sources) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Enough of the first bytes to tell the protocols apart: an HTTP/1 request differs from the preface early.
    while (buffer.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(received(buffer))) {
        stream.expires_after(kHttp1IdleLimit);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
        if (ec) co_return;
        buffer.commit(n);
    }
    RequestHandler handler = [mode = std::move(mode), sources = std::move(sources)](std::string target) {
        return handle_request(std::move(target), mode, sources);
    };
    if (received(buffer).starts_with(kHttp2Preface)) {
        stream.expires_never();
        co_await serve_http2(stream.release_socket(), std::string(received(buffer)), std::move(handler),
                             std::move(runtime));
    } else {
        co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler));
    }
}

}  // namespace

WebServer::WebServer(tcp::endpoint addr, parts::cc::SharedConnectionMode mode, RouteSources sources)
    : addr_(addr), mode_(std::move(mode)), sources_(std::move(sources)) {}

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
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kAwait);
        if (!ec) {
            auto strand = socket.get_executor();
            core::spawn_detached(strand, serve_connection(std::move(socket), executor, mode_, sources_),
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
        executor, [server] { return server->start(); }, std::string(TARGET), "Web server failed",
        std::chrono::seconds(1));
}

}  // namespace tarnoki::web
