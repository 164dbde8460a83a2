#pragma once
// Log outputs as the tests compare them: a whole stream read into a list, and console pieces joined.

#include "common/docker/client.hpp"
#include "common/docker/log_stream_decoder.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::docker {

// Consecutive console pieces joined: how a console stream was cut on its way does not matter.
inline std::vector<LogOutput> joined(std::vector<LogOutput> outputs) {
    std::vector<LogOutput> out;
    for (auto& output : outputs) {
        if (!out.empty() && out.back().source == LogSource::Console && output.source == LogSource::Console) {
            out.back().bytes += output.bytes;
        } else {
            out.push_back(std::move(output));
        }
    }
    return out;
}

struct Collected {
    std::vector<LogOutput> outputs;
    std::optional<DockerError> error;
};

// Every output of the container's log stream until it ends or fails.
inline boost::asio::awaitable<Collected> collect_logs(DockerClient& client, std::string name, LogsOptions options) {
    Collected collected;
    auto stream = co_await client.logs(std::move(name), options);
    if (!stream) {
        collected.error = stream.error();
        co_return collected;
    }
    for (;;) {
        auto next = co_await stream->next();
        if (!next) {
            collected.error = next.error();
            co_return collected;
        }
        if (!*next) co_return collected;
        collected.outputs.push_back(std::move(**next));
    }
}

}  // namespace tarnoki::common::docker
