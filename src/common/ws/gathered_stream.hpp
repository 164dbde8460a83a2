#pragma once
// A layer below TLS that can hold back what is written and send it with a later write: the TLS records of a batch of
// messages leave in one write of the socket instead of one or two each. Used by connect.cpp only.

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace tarnoki::common::ws {

template <class NextLayer>
class GatheredStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using lowest_layer_type = typename NextLayer::lowest_layer_type;
    // A write that would hold more goes out at once, with what is held: a batch of large messages costs a few
    // writes, not unbounded memory.
    static constexpr std::size_t kHeldLimit = 64 * 1024;

    template <class Arg>
    explicit GatheredStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }

    // While holding, writes complete at once and their bytes wait; the first write once holding ends takes them
    // along. A write that fails fails them too, as it leaves the stream unusable.
    void hold(bool on) noexcept { holding_ = on; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

private:
    template <class ConstBuffers>
    struct WriteOp {
        enum class Step { Start, Held, Passed, Flushed };
        GatheredStream& stream;
        ConstBuffers buffers;
        std::size_t size = 0;
        Step step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            auto& held = stream.held_;
            switch (step) {
            case Step::Start:
                size = boost::asio::buffer_size(buffers);
                if (stream.holding_ && held.size() + size <= kHeldLimit) {
                    for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                        held.append(static_cast<const char*>(buffer.data()), buffer.size());
                    }
                    step = Step::Held;
                    // Never completes inside the call that started it.
                    boost::asio::post(boost::asio::append(std::move(self), ec, size));
                } else if (held.empty()) {
                    step = Step::Passed;
                    stream.next_.async_write_some(buffers, std::move(self));
                } else {
                    step = Step::Flushed;
                    boost::asio::async_write(stream.next_,
                                             boost::beast::buffers_cat(boost::asio::buffer(held), buffers),
                                             std::move(self));
                }
                return;
            case Step::Flushed:
                // The held bytes went out with this write, or are lost with the stream.
                held.clear();
                self.complete(ec, ec ? 0 : size);
                return;
            case Step::Held:
            case Step::Passed:
                self.complete(ec, n);
                return;
            }
        }
    };

    NextLayer next_;
    bool holding_ = false;
    std::string held_;
};

// The websocket stream closes and tears down the layer as the one below it.
template <class NextLayer>
void beast_close_socket(GatheredStream<NextLayer>& stream) {
    beast_close_socket(stream.next_layer());
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, GatheredStream<NextLayer>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tarnoki::common::ws
