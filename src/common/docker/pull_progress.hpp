#pragma once
// The progress stream of an image pull (one JSON object a line) watched for the engine's error report, without any
// I/O. A failed pull still answers 200; only a line with "errorDetail" or "error" tells.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::docker {

// A stream cut into lines at each line feed, whatever pieces it arrives in; a line longer than the bound is passed
// over whole.
class ProgressLines {
public:
    explicit ProgressLines(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    // Calls take(line) for each line that `piece` completes, without its line feed.
    template <class Take>
    void feed(std::string_view piece, Take take) {
        while (!piece.empty()) {
            const auto end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            if (!skipping_) {
                if (line_.size() + part.size() > max_line_bytes_) {
                    skipping_ = true;
                    line_.clear();
                } else {
                    line_.append(part);
                }
            }
            if (end == std::string_view::npos) return;
            if (!skipping_) take(std::string_view(line_));
            line_.clear();
            skipping_ = false;
            piece.remove_prefix(end + 1);
        }
    }

    // The final line without a line end, empty when there is none or it was passed over; taken only once.
    std::string take_last_line() {
        std::string last = skipping_ ? std::string() : std::move(line_);
        line_.clear();
        return last;
    }

private:
    std::size_t max_line_bytes_;
    std::string line_;
    bool skipping_ = false;  // inside a line longer than the bound
};

// The error a progress line reports: "errorDetail"."message" when it is a string, else "error" when it is one.
std::optional<std::string> progress_error(std::string_view line);

class PullProgress {
public:
    explicit PullProgress(std::size_t max_line_bytes = 1 << 20);

    // Takes the next piece of the stream, split anywhere.
    void feed(std::string_view piece);
    // The first error reported: "errorDetail"."message" when it is a string, else "error" when it is one.
    // Call after the last piece: a final line without a line end counts too.
    std::optional<std::string> first_error();

private:
    void take_line(std::string_view line);

    ProgressLines lines_;
    std::optional<std::string> error_;
};

}  // namespace tarnoki::common::docker
