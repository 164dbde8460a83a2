#pragma once
// The bytes of a container's log stream turned into outputs, without any I/O: the caller feeds whatever pieces the
// connection delivered, split anywhere, and takes the complete outputs.
//
// A container without a terminal gets a multiplexed stream: frames of an 8-byte header (stream type 0 stdin,
// 1 stdout, 2 stderr, 3 the engine's own error; three zero bytes; big-endian 32-bit payload length) followed by
// the payload. A container with a terminal gets its console bytes as they are; they are cut into lines here.

#include "common/docker/error.hpp"

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::docker {

enum class LogSource { Stdin, Stdout, Stderr, Console };

const char* source_name(LogSource source);

struct LogOutput {
    LogSource source = LogSource::Stdout;
    std::string bytes;  // one frame's payload (a line when the engine adds timestamps), or a console line
    friend bool operator==(const LogOutput&, const LogOutput&) = default;
};

enum class LogFraming {
    Multiplexed,
    Console,
    // Decided by the first four bytes: a frame header's shape means multiplexed. Engines older than API 1.42 label
    // both kinds of stream alike.
    Detect,
};

inline constexpr std::size_t kDefaultMaxLogFrameBytes = 1 << 20;
// The engine logs a line longer than this in pieces of this size, each with a timestamp of its own.
inline constexpr std::size_t kConsolePieceBytes = 16 * 1024;

class LogStreamDecoder {
public:
    // A console line ends after a line feed or after kConsolePieceBytes bytes, as the engine cut it, so output without
    // line feeds is never held whole and no piece's timestamp lands inside another's text. With `timestamps`, each
    // line begins with the engine's time and a space, which do not count towards its length.
    explicit LogStreamDecoder(LogFraming framing, std::size_t max_frame_bytes = kDefaultMaxLogFrameBytes,
                              bool timestamps = false);

    // Appends the outputs that `piece` completes. A frame announced larger than the bound, a malformed header
    // and an error frame of the engine fail the stream; every later call repeats that error.
    DockerResult<void> feed(std::string_view piece, std::vector<LogOutput>& out);
    // At the end of the stream: a frame left incomplete is an error.
    DockerResult<void> finish(std::vector<LogOutput>& out);

private:
    DockerResult<void> fail(DockerError error);
    DockerResult<void> take_header();
    void reset_frame();
    void feed_console(std::string_view piece, std::vector<LogOutput>& out);
    void end_console_line(std::vector<LogOutput>& out);

    LogFraming framing_;
    std::size_t max_frame_bytes_;
    std::array<unsigned char, 8> header_{};
    std::size_t header_filled_ = 0;
    std::uint32_t payload_size_ = 0;
    std::string payload_;
    std::string undecided_;  // the first bytes, while the framing is still being detected
    bool timestamps_;
    std::string console_line_;     // the console line so far
    bool console_in_time_;         // still in the line's timestamp
    std::size_t console_text_ = 0;  // bytes of the line after its timestamp
    std::optional<DockerError> failure_;
};

}  // namespace tarnoki::common::docker
