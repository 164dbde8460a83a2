#pragma once
// A container's log as it arrives: the engine's answer body read piece by piece and decoded into outputs.

#include "common/docker/error.hpp"
#include "common/docker/log_stream_decoder.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>

namespace tarnoki::common::docker {

class EngineExchange;

// Owns its connection to the engine; dropping it (or `close()`) ends the request. Reads have no time limit. Keep
// one reader: a `next()` that was cancelled or failed ends the stream, and later calls repeat its error.
class LogStream {
public:
    LogStream(std::unique_ptr<EngineExchange> exchange, LogStreamDecoder decoder);
    ~LogStream();
    LogStream(LogStream&&) noexcept;
    LogStream& operator=(LogStream&&) noexcept;

    // The next output, or none once the engine has ended the stream (a followed container stopped).
    boost::asio::awaitable<DockerResult<std::optional<LogOutput>>> next();
    void close();

private:
    std::unique_ptr<EngineExchange> exchange_;
    LogStreamDecoder decoder_;
    std::deque<LogOutput> ready_;
    std::optional<DockerError> failure_;
    bool ended_ = false;
};

}  // namespace tarnoki::common::docker
