#include "common/docker/log_stream_decoder.hpp"

#include <algorithm>

namespace tarnoki::common::docker {

namespace {

constexpr unsigned char kEngineErrorStream = 3;
constexpr LogSource kFrameSources[] = {LogSource::Stdin, LogSource::Stdout, LogSource::Stderr};

DockerError protocol(std::string message) { return {DockerErrorKind::Protocol, 0, std::move(message)}; }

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

LogStreamDecoder::LogStreamDecoder(LogFraming framing, std::size_t max_frame_bytes)
    : framing_(framing), max_frame_bytes_(max_frame_bytes) {}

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
        const std::size_t wanted = std::min(piece.size(), 4 - undecided_.size());
        undecided_.append(piece.substr(0, wanted));
        piece.remove_prefix(wanted);
        if (undecided_.size() < 4) return {};
        framing_ = looks_like_frame_header(undecided_) ? LogFraming::Multiplexed : LogFraming::Console;
        const std::string first = std::move(undecided_);
        undecided_.clear();
        if (auto fed = feed(first, out); !fed) return fed;
    }
    if (framing_ == LogFraming::Console) {
        if (!piece.empty()) out.push_back({LogSource::Console, std::string(piece)});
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
        if (header_filled_ == header_.size() && payload_.size() == payload_size_) {
            const unsigned char type = header_[0];
            if (type == kEngineErrorStream) {
                return fail({DockerErrorKind::Engine, 0, engine_text(payload_)});
            }
            // An empty frame carries nothing to report.
            if (payload_size_ > 0) out.push_back({kFrameSources[type], std::move(payload_)});
            reset_frame();
        }
    }
    return {};
}

DockerResult<void> LogStreamDecoder::finish(std::vector<LogOutput>& out) {
    if (failure_) return *failure_;
    if (!undecided_.empty()) {
        // Too short to be a frame: console bytes.
        out.push_back({LogSource::Console, std::move(undecided_)});
        undecided_.clear();
        return {};
    }
    if (header_filled_ > 0) return fail(protocol("log stream ended inside a frame"));
    return {};
}

}  // namespace tarnoki::common::docker
