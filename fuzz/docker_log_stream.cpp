// A container's log stream from the Docker Engine, multiplexed, a terminal's (with or without the engine's
// timestamps), or either: the same outputs and the same verdict however the stream arrives.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "common/docker/log_stream_decoder.hpp"

namespace tarnoki::fuzz {
namespace {

using namespace common::docker;

// What one pass over a stream yields. Outputs gathered before a failure stay in place, so two
// passes can be compared on both; `failure` is empty when feeding and finishing both succeeded.
struct Decoded {
    std::vector<LogOutput> outputs;
    std::optional<DockerError> failure;
};

// `feed_all` chooses how the bytes are handed over, whole or in pieces; everything else is the
// same for both ways.
template <class Feed>
Decoded decode(LogFraming framing, std::size_t max_frame, bool timestamps, Feed feed_all) {
    LogStreamDecoder decoder(framing, max_frame, timestamps);
    Decoded decoded;
    auto fed = feed_all(decoder, decoded.outputs);
    // Finishing only follows a successful feed, so the error kept is the first one met.
    if (fed) fed = decoder.finish(decoded.outputs);
    if (!fed) decoded.failure = fed.error();
    for (const auto& output : decoded.outputs) FUZZ_CHECK(!output.bytes.empty());
    return decoded;
}

}  // namespace

int docker_log_stream(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream = as_text(data, size);
    for (const LogFraming framing : {LogFraming::Multiplexed, LogFraming::Console, LogFraming::Detect}) {
        // The limit of 16 lets a short input reach the frame limit: a 17-byte payload is already
        // over it.
        for (const std::size_t max_frame : {kDefaultMaxLogFrameBytes, std::size_t{16}}) {
            for (const bool timestamps : {false, true}) {
                const Decoded whole =
                    decode(framing, max_frame, timestamps,
                           [&](LogStreamDecoder& d, std::vector<LogOutput>& out) { return d.feed(stream, out); });
                const Decoded split =
                    decode(framing, max_frame, timestamps, [&](LogStreamDecoder& d, std::vector<LogOutput>& out) {
                        DockerResult<void> fed;
                        // Stops at the first piece that fails, since feeding on could add outputs
                        // or replace the error that the whole pass reports.
                        for (Pieces pieces(stream); fed && !pieces.done();) fed = d.feed(pieces.next(), out);
                        return fed;
                    });
                FUZZ_CHECK(split.outputs == whole.outputs);
                FUZZ_CHECK(split.failure == whole.failure);
            }
        }
    }
    return 0;
}

}  // namespace tarnoki::fuzz
