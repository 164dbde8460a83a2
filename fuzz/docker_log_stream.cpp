// A container's log stream from the Docker Engine, multiplexed, a terminal's, or either: the same bytes for each
// source and the same verdict however the stream arrives.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "common/docker/log_stream_decoder.hpp"

#include <array>

namespace tarnoki::fuzz {
namespace {

using namespace common::docker;

struct Decoded {
    std::array<std::string, 4> by_source;  // indexed by LogSource
    std::optional<DockerError> failure;
};

void take(Decoded& decoded, const std::vector<LogOutput>& outputs) {
    for (const auto& output : outputs) {
        FUZZ_CHECK(!output.bytes.empty());
        decoded.by_source[static_cast<std::size_t>(output.source)] += output.bytes;
    }
}

template <class Feed>
Decoded decode(LogFraming framing, std::size_t max_frame, Feed feed_all) {
    LogStreamDecoder decoder(framing, max_frame);
    Decoded decoded;
    std::vector<LogOutput> outputs;
    auto fed = feed_all(decoder, outputs);
    if (fed) fed = decoder.finish(outputs);
    take(decoded, outputs);
    if (!fed) decoded.failure = fed.error();
    return decoded;
}

}  // namespace

int docker_log_stream(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream = as_text(data, size);
    for (const LogFraming framing : {LogFraming::Multiplexed, LogFraming::Console, LogFraming::Detect}) {
        for (const std::size_t max_frame : {kDefaultMaxLogFrameBytes, std::size_t{16}}) {
            const Decoded whole = decode(framing, max_frame, [&](LogStreamDecoder& d, std::vector<LogOutput>& out) {
                return d.feed(stream, out);
            });
            const Decoded split = decode(framing, max_frame, [&](LogStreamDecoder& d, std::vector<LogOutput>& out) {
                DockerResult<void> fed;
                for (Pieces pieces(stream); fed && !pieces.done();) fed = d.feed(pieces.next(), out);
                return fed;
            });
            FUZZ_CHECK(split.by_source == whole.by_source);
            FUZZ_CHECK(split.failure == whole.failure);
        }
    }
    return 0;
}

}  // namespace tarnoki::fuzz
