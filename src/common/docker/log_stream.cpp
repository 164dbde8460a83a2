/*
 * Pulls pieces of the engine's answer from an exchange, runs them through the decoder and hands
 * out one output per `next()` call. A piece may complete several outputs or none, so `ready_`
 * queues the surplus and the loop reads only while it is empty. `failure_` and `ended_` are
 * checked only then, so queued outputs come out before the error or the end.
 */
#include "common/docker/log_stream.hpp"

#include "common/docker/engine_exchange.hpp"

#include <vector>

namespace tarnoki::common::docker {

namespace asio = boost::asio;

LogStream::LogStream(std::unique_ptr<EngineExchange> exchange, LogStreamDecoder decoder)
    : exchange_(std::move(exchange)), decoder_(std::move(decoder)) {}

LogStream::~LogStream() = default;
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;

void LogStream::close() {
    if (exchange_) exchange_->close();
    ended_ = true;
}

asio::awaitable<DockerResult<std::optional<LogOutput>>> LogStream::next() {
    std::vector<LogOutput> decoded;
    while (ready_.empty()) {
        if (failure_) co_return *failure_;
        // A moved-from stream has no exchange and reads as ended.
        if (ended_ || !exchange_) co_return std::optional<LogOutput>();
        // Marked failed while the read is pending, so that a read abandoned by cancellation ends the stream.
        failure_ = DockerError{DockerErrorKind::Io, 0, "log stream read was interrupted"};
        auto piece = co_await exchange_->read_some();
        failure_.reset();
        if (!piece) {
            failure_ = piece.error();
            co_return *failure_;
        }
        decoded.clear();
        // An empty optional inside a successful read marks the end of the body, when the decoder
        // gives up what it still holds.
        auto fed = *piece ? decoder_.feed(**piece, decoded) : decoder_.finish(decoded);
        if (!*piece) {
            ended_ = true;
            exchange_->close();
        }
        ready_.insert(ready_.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
        if (!fed) {
            // What came before the fault is still delivered first.
            failure_ = fed.error();
            exchange_->close();
            if (ready_.empty()) co_return *failure_;
        }
    }
    LogOutput output = std::move(ready_.front());
    ready_.pop_front();
    co_return std::optional<LogOutput>(std::move(output));
}

}  // namespace tarnoki::common::docker
