#pragma once
// A TCP socket that notes the time of every read or write that moved bytes, so that a silence can be timed at
// the byte level, below TLS; and, apart, of every write that moved bytes, so that a peer that stops taking them can
// be told from one that merely has nothing to say.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace tarnoki::common::http {

class MeteredSocket {
public:
    using Clock = std::chrono::steady_clock;
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

    // One argument, as asio::ssl::stream constructs its next layer from one.
    struct Setup {
        executor_type executor;
        Clock::time_point* last_progress = nullptr;  // either direction; not noted when null
        Clock::time_point* last_write = nullptr;     // writes only; not noted when null
    };
    explicit MeteredSocket(Setup setup)
        : socket_(setup.executor), last_progress_(setup.last_progress), last_write_(setup.last_write) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<MutableBuffers, true>{socket_, buffers, last_progress_, nullptr}, token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<ConstBuffers, false>{socket_, buffers, last_progress_, last_write_}, token, socket_);
    }

private:
    template <class Buffers, bool Read>
    struct Op {
        boost::asio::ip::tcp::socket& socket;
        Buffers buffers;
        Clock::time_point* last_progress;
        Clock::time_point* last_write;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                if constexpr (Read) {
                    socket.async_read_some(buffers, std::move(self));
                } else {
                    socket.async_write_some(buffers, std::move(self));
                }
                return;
            }
            if (n > 0 && (last_progress != nullptr || last_write != nullptr)) {
                const auto now = Clock::now();
                if (last_progress != nullptr) *last_progress = now;
                if (last_write != nullptr) *last_write = now;
            }
            self.complete(ec, n);
        }
    };

    boost::asio::ip::tcp::socket socket_;
    Clock::time_point* last_progress_;
    Clock::time_point* last_write_;
};

}  // namespace tarnoki::common::http
