#pragma once
// A connection's bytes through TLS or not, decided when it is made, for the test servers that serve both. A
// websocket stream over it is compiled once, not once per stream type; reads and writes take their buffers as a
// list and their handler type erased, so that TLS and the layer below are compiled once too, not per operation.
// Like the streams underneath, it allows one read and one write at a time: each keeps its list until the next.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarnoki::testing {

template <class Next>
class TlsOrPlain {
public:
    using executor_type = typename Next::executor_type;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // Over TLS as the server of `tls` where it is given.
    TlsOrPlain(Next next, boost::asio::ssl::context* tls) {
        if (tls) {
            tls_.emplace(std::move(next), *tls);
        } else {
            plain_.emplace(std::move(next));
        }
    }

    executor_type get_executor() noexcept { return tls_ ? tls_->get_executor() : plain_->get_executor(); }
    boost::asio::ssl::stream<Next>* tls() noexcept { return tls_ ? &*tls_ : nullptr; }
    // The socket underneath.
    auto& lowest() noexcept {
        return tls_ ? boost::beast::get_lowest_layer(*tls_) : boost::beast::get_lowest_layer(*plain_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](Handler handler, const MutableBuffers& b) {
                reading_.assign(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b));
                read_some(std::move(handler));
            },
            token, buffers);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](Handler handler, const ConstBuffers& b) {
                writing_.assign(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b));
                write_some(std::move(handler));
            },
            token, buffers);
    }

    // Found by argument-dependent lookup, and passed on as the websocket layer would for either stream.
    friend void beast_close_socket(TlsOrPlain& s) { boost::beast::close_socket(s.lowest()); }
    template <class TeardownHandler>
    friend void async_teardown(boost::beast::role_type role, TlsOrPlain& s, TeardownHandler&& handler) {
        using boost::beast::websocket::async_teardown;
        if (s.tls_) {
            async_teardown(role, *s.tls_, std::forward<TeardownHandler>(handler));
        } else {
            async_teardown(role, *s.plain_, std::forward<TeardownHandler>(handler));
        }
    }

private:
    // The operations below hold a view of the list, not a copy that moving them might empty.
    void read_some(Handler handler) {
        const std::span<const boost::asio::mutable_buffer> buffers(reading_);
        if (tls_) {
            tls_->async_read_some(buffers, std::move(handler));
        } else {
            plain_->async_read_some(buffers, std::move(handler));
        }
    }
    void write_some(Handler handler) {
        const std::span<const boost::asio::const_buffer> buffers(writing_);
        if (tls_) {
            tls_->async_write_some(buffers, std::move(handler));
        } else {
            plain_->async_write_some(buffers, std::move(handler));
        }
    }

    std::optional<Next> plain_;
    std::optional<boost::asio::ssl::stream<Next>> tls_;
    std::vector<boost::asio::mutable_buffer> reading_;
    std::vector<boost::asio::const_buffer> writing_;
};

}  // namespace tarnoki::testing
