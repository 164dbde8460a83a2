/*
 * Cuts a container's log bytes into outputs, keeping unfinished input between calls so that pieces
 * may be split anywhere. `feed` first settles the framing if it must be detected, then either
 * fills a header and its payload in turn or passes the bytes to the console line cutter. `finish`
 * must come after the last piece, to release an unended console line and to notice a cut-off
 * frame. The first failure is stored and answers the later calls to both.
 */
#include "common/docker/log_stream_decoder.hpp"

#include <algorithm>
#include <utility>

namespace tarnoki::common::docker {

namespace {

constexpr unsigned char kEngineErrorStream = 3;
// The engine's times are 30 bytes; text that runs on longer without a space is no timestamp.
constexpr std::size_t kMaxTimestampBytes = 64;
// Indexed by a header's first byte, 0 to 2. Type 3 must be handled before the lookup, as it has no
// entry here.
constexpr LogSource kFrameSources[] = {LogSource::Stdin, LogSource::Stdout, LogSource::Stderr};

DockerError protocol(std::string message) { return {DockerErrorKind::Protocol, 0, std::move(message)}; }

// Needs at least four bytes. A first byte of 0 to 3 followed by three zeros counts as a header;
// text such as "2024" does not.
bool looks_like_frame_header(std::string_view first_four) {
    return static_cast<unsigned char>(first_four[0]) <= kEngineErrorStream && first_four[1] == '\0' &&
           first_four[2] == '\0' && first_four[3] == '\0';
}

}  // namespace

const char* source_name(LogSource source) {
    switch (source) {
        case LogSource::Stdin: return "stdin";
        case LogSource::Stdout: return "stdout";
        case LogSource::Stderr: return "stderr";
        case LogSource::Console: return "console";
    }
    return "unknown";
}

LogStreamDecoder::LogStreamDecoder(LogFraming framing, std::size_t max_frame_bytes, bool timestamps)
    : framing_(framing), max_frame_bytes_(max_frame_bytes), timestamps_(timestamps), console_in_time_(timestamps) {}

// Both stores the error and returns it; a failure returned without going through here would not be
// repeated by later calls.
DockerResult<void> LogStreamDecoder::fail(DockerError error) {
    failure_ = error;
    return error;
}

void LogStreamDecoder::reset_frame() {
    header_filled_ = 0;
    payload_size_ = 0;
    payload_.clear();
}

DockerResult<void> LogStreamDecoder::take_header() {
    if (header_[0] > kEngineErrorStream || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) {
        return fail(protocol("malformed log frame header"));
    }
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. Bytes 0, 0, 1, 2 give 258.
    payload_size_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                    (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
    // Refused before any of it is buffered.
    if (payload_size_ > max_frame_bytes_) {
        return fail(protocol("log frame of " + std::to_string(payload_size_) + " bytes exceeds the limit of " +
                             std::to_string(max_frame_bytes_) + " bytes"));
    }
    return {};
}

DockerResult<void> LogStreamDecoder::feed(std::string_view piece, std::vector<LogOutput>& out) {
    if (failure_) return *failure_;
    if (framing_ == LogFraming::Detect) {
        // Takes no more than is missing from the first four bytes. Pieces of 3 and then 10 bytes
        // give 3 and 1 here, and the other 9 are decoded below once the framing is known.
        const std::size_t wanted = std::min(piece.size(), 4 - undecided_.size());
        undecided_.append(piece.substr(0, wanted));
        piece.remove_prefix(wanted);
        if (undecided_.size() < 4) return {};
        framing_ = looks_like_frame_header(undecided_) ? LogFraming::Multiplexed : LogFraming::Console;
        // The held bytes are decoded by calling `feed` again, which skips detection because
        // `framing_` is now decided. They go before the rest of the piece to keep the order, and
        // `undecided_` is emptied so that `finish` does not deliver them twice.
        const std::string first = std::move(undecided_);
        undecided_.clear();
        if (auto fed = feed(first, out); !fed) return fed;
    }
    if (framing_ == LogFraming::Console) {
        feed_console(piece, out);
        return {};
    }
    while (!piece.empty()) {
        if (header_filled_ < header_.size()) {
            const std::size_t n = std::min(piece.size(), header_.size() - header_filled_);
            std::copy_n(piece.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_filled_));
            header_filled_ += n;
            piece.remove_prefix(n);
            if (header_filled_ < header_.size()) break;
            if (auto taken = take_header(); !taken) return taken;
        } else {
            const std::size_t n = std::min(piece.size(), payload_size_ - payload_.size());
            payload_.append(piece.substr(0, n));
            piece.remove_prefix(n);
        }
        // Tested after the header step as well as the payload step, so a frame of length zero
        // completes at once and does not wait for bytes that may never come.
        if (header_filled_ == header_.size() && payload_.size() == payload_size_) {
            const unsigned char type = header_[0];
            if (type == kEngineErrorStream) {
                return fail({DockerErrorKind::Engine, 0, engine_text(payload_)});
            }
            // An empty frame carries nothing to report.
            if (payload_size_ > 0) out.push_back({kFrameSources[type], std::move(payload_)});
            // Also brings the moved-from payload back to a known empty state before the next frame
            // appends to it.
            reset_frame();
        }
    }
    return {};
}

// The next line starts in its timestamp only when the stream has timestamps, and its text count
// starts at zero.
void LogStreamDecoder::end_console_line(std::vector<LogOutput>& out) {
    out.push_back({LogSource::Console, std::exchange(console_line_, std::string())});
    console_in_time_ = timestamps_;
    console_text_ = 0;
}

// Each byte is looked at once: only the new piece is searched, never the line held so far.
void LogStreamDecoder::feed_console(std::string_view piece, std::vector<LogOutput>& out) {
    while (!piece.empty()) {
        if (console_in_time_) {
            // Never zero: at 64 bytes the timestamp state is left below, so each round consumes
            // something. With 60 bytes held, at most 4 more are searched for the space.
            const std::size_t room = kMaxTimestampBytes - console_line_.size();
            const std::size_t end = piece.substr(0, room).find_first_of(" \n");
            const std::size_t n = end == std::string_view::npos ? std::min(room, piece.size()) : end + 1;
            console_line_.append(piece.substr(0, n));
            piece.remove_prefix(n);
            // A line feed before any space ends the line there. A space stays in the line and only
            // switches to counting text, which is why a 30-byte time and its space leave the full
            // 16384 bytes for the text.
            if (end != std::string_view::npos && console_line_.back() == '\n') {
                end_console_line(out);
            } else if (end != std::string_view::npos || console_line_.size() == kMaxTimestampBytes) {
                console_in_time_ = false;
            }
            continue;
        }
        // The window stops at the piece size, so a line feed beyond it belongs to a later output.
        // The line feed itself is kept and counted.
        const std::string_view window = piece.substr(0, kConsolePieceBytes - console_text_);
        const std::size_t feed = window.find('\n');
        const std::size_t n = feed == std::string_view::npos ? window.size() : feed + 1;
        console_line_.append(piece.substr(0, n));
        console_text_ += n;
        piece.remove_prefix(n);
        if (feed != std::string_view::npos || console_text_ == kConsolePieceBytes) end_console_line(out);
    }
}

DockerResult<void> LogStreamDecoder::finish(std::vector<LogOutput>& out) {
    if (failure_) return *failure_;
    if (!undecided_.empty()) {
        // Too short to be a frame: console bytes.
        framing_ = LogFraming::Console;
        feed_console(std::exchange(undecided_, std::string()), out);
    }
    // The engine's last piece of a container that stopped in mid-line.
    if (!console_line_.empty()) end_console_line(out);
    // Zero between frames because of `reset_frame`, so this catches a header cut after 3 bytes as
    // well as a short payload. Console framing never fills a header.
    if (header_filled_ > 0) return fail(protocol("log stream ended inside a frame"));
    return {};
}

}  // namespace tarnoki::common::docker
