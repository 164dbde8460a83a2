#pragma once
// The progress stream of an image pull (one JSON object a line) watched for the engine's error report, without any
// I/O. A failed pull still answers 200; only a line with "errorDetail" or "error" tells.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::docker {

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

    std::size_t max_line_bytes_;
    std::string line_;
    bool skipping_ = false;  // inside a line longer than the bound, which is passed over
    std::optional<std::string> error_;
};

}  // namespace tarnoki::common::docker
