#pragma once
// The accept loop of the test servers: every accepted connection goes to `start`; a passing accept failure (out
// of descriptors, say) is retried a little later rather than in a spin. Ends once `stopping` is set and the
// acceptor is closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace tarnoki::testing {

template <class Acceptor, class Start>
boost::asio::awaitable<void> accept_loop(Acceptor& acceptor, const bool& stopping, Start start) {
    namespace asio = boost::asio;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stopping) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping) break;
        if (!ec) {
            start(std::move(socket));
        } else {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

}  // namespace tarnoki::testing
