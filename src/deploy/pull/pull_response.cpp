/*
 * Turns the raw bytes of an engine answer into success or one failure and writes the matching log
 * record. Bytes gather in head_ until the blank line; take_head then fixes the status and the
 * framing, and the rest passes through take_body and take_decoded, ending either as kept error
 * text or, line by line, in take_line. A failure found in the head is parked in decided_ and stops
 * further reading. finish() comes after the last feed(), since it treats whatever is still
 * unterminated as the end of the answer.
 */
#include "deploy/pull/pull_response.hpp"

#include "common/ascii.hpp"
#include "common/http_status.hpp"
#include "common/utf8.hpp"
#include "core/logging.hpp"
#include "deploy/docker_manager.hpp"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnoki::parts::deploy::docker {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

PullFailure io_failure(std::string_view text) { return {PullFailureKind::Io, 0, std::string(text)}; }

// Decimal digits with at most one leading "+", 0 to 65535.
std::optional<unsigned> parse_status(std::string_view word) {
    // "+200" reads as 200, while "++200" fails on its second sign.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value cannot overflow: it is at most 65535 * 10 + 9 here.
        // "70000" is refused at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

// The lines are views into head, so the text behind it must outlive them. Even an empty head gives
// one (empty) line, which lets take_head call front() without a check.
std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        head.remove_prefix(end + 1);
    }
}

}  // namespace

std::string PullFailure::display() const {
    switch (kind) {
        case PullFailureKind::Status:
            return "Docker responded with status code " + std::to_string(status) + ": " + message;
        case PullFailureKind::Progress: return "the Docker Engine reported an error: " + message;
        case PullFailureKind::Io: return message;
        case PullFailureKind::Header: return "cannot build the registry-auth header: " + message;
    }
    return message;
}

void throw_exception_from_error(const PullFailure& failure, const boost::source_location&) {
    throw std::runtime_error(failure.display());
}

PullResponseReader::PullResponseReader(PullResponseLimits limits) : limits_(limits), lines_(limits.max_line_bytes) {}

void PullResponseReader::feed(std::string_view piece) {
    if (decided_) return;
    if (head_done_) {
        take_body(piece);
        return;
    }
    // The blank line may straddle two pieces.
    const std::size_t search_from = head_.size() < 3 ? 0 : head_.size() - 3;
    // With 10 bytes held the search starts at 7, so a blank line begun at bytes 7 to 9 is found
    // once its end arrives, and older bytes are not searched again.
    head_.append(piece);
    const auto blank = head_.find(kBlankLine, search_from);
    // Judged by where the blank line starts, so that a long head fails alike however it was split.
    if (blank == std::string::npos) {
        // An unfinished blank line can start no earlier than three bytes before the end. At a
        // limit of 65536, a head of 65539 bytes may still have it start at 65536, which is
        // allowed; one byte more rules that out.
        if (head_.size() > limits_.max_head_bytes + 3) decided_ = io_failure(kInvalidHttpResponse);
        return;
    }
    if (blank > limits_.max_head_bytes) {
        decided_ = io_failure(kInvalidHttpResponse);
        return;
    }
    head_done_ = true;
    // Moved to a local because take_head and take_body work on views of it; head_ is not needed
    // once the head is complete.
    std::string buffered = std::move(head_);
    head_.clear();
    take_head(std::string_view(buffered).substr(0, blank));
    if (!decided_) take_body(std::string_view(buffered).substr(blank + kBlankLine.size()));
}

void PullResponseReader::take_head(std::string_view raw) {
    const std::string head = common::utf8_repair(raw);
    const std::vector<std::string_view> lines = head_lines(head);

    std::string_view status_line = lines.front();
    [[maybe_unused]] const std::string_view protocol = common::next_field(status_line);  // not examined
    const auto status = parse_status(common::next_field(status_line));
    if (!status) {
        decided_ = io_failure(kInvalidHttpStatus);
        return;
    }
    status_ = *status;

    std::map<std::string, std::string> headers;  // a later header replaces an earlier one of the same name
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        // A line without a colon is skipped and does not fail the answer.
        if (colon == std::string_view::npos) continue;
        headers.insert_or_assign(common::ascii_lower(common::trim_blanks(lines[i].substr(0, colon))),
                                 std::string(common::trim_blanks(lines[i].substr(colon + 1))));
    }
    // Content-Length is not consulted: the answer ends where the engine closes the connection.
    const auto encoding = headers.find("transfer-encoding");
    // A substring test on lower-cased text, so "gzip, Chunked" counts as chunked too.
    chunked_ = encoding != headers.end() && common::ascii_lower(encoding->second).find("chunked") != std::string::npos;
}

void PullResponseReader::take_body(std::string_view bytes) {
    if (!chunked_) {
        take_decoded(bytes);
        return;
    }
    decoded_.clear();
    chunks_.feed(bytes, decoded_);
    take_decoded(decoded_);
}

void PullResponseReader::take_decoded(std::string_view data) {
    if (!common::is_success(status_)) {
        // Cannot wrap below zero, as no append goes past the limit. With 65000 of 65536 bytes
        // held, 536 more are kept; after that room is 0 and the rest is dropped.
        const std::size_t room = limits_.max_error_body_bytes - error_body_.size();
        error_body_.append(data.substr(0, room));
        return;
    }
    if (progress_error_) return;
    lines_.feed(data, [this](std::string_view line) {
        // Tested again for each line, since one piece may hold more lines after the one that
        // reported the error.
        if (!progress_error_) take_line(line);
    });
}

void PullResponseReader::take_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Repaired line by line as the whole text would be: a line feed never belongs to a multi-byte sequence.
    const std::string text = common::utf8_repair(line);
    if (common::trim_blanks(text).empty()) return;
    // Assigns even when the line reports no error, so callers must first check that none is
    // stored, or a later line would wipe the first error.
    progress_error_ = common::docker::progress_error(text);
}

PullResult<void> PullResponseReader::finish() {
    if (decided_) return *decided_;
    if (!head_done_) return io_failure(kInvalidHttpResponse);
    // A chunking failure hides the status and the progress.
    if (chunked_) {
        if (auto verdict = chunks_.finish(); !verdict) return io_failure(verdict.error().message);
    }
    // The status is known here: a head without a readable one has set decided_ and returned above.
    if (!common::is_success(status_)) {
        // Text from the engine (or the registry behind it) is kept to one line wherever the failure is written.
        return PullFailure{PullFailureKind::Status, status_,
                           log::escape_line_breaks(std::string(common::trim_blanks(common::utf8_repair(error_body_))))};
    }
    if (!progress_error_) take_line(lines_.take_last_line());  // the last line needs no line feed
    if (progress_error_) return PullFailure{PullFailureKind::Progress, 0, log::escape_line_breaks(*progress_error_)};
    return {};
}

namespace {

void log_pull_success(std::string_view image) { LOG_INFO(kLogTarget, "Successfully pulled image: {}", image); }

void log_pull_status(std::string_view image, unsigned status, std::string_view message) {
    LOG_ERROR(kLogTarget, "Failed to pull image: {}. Server responded with status code {}: {}", image, status, message);
}

}  // namespace

void log_pull_outcome(std::string_view image, const PullResult<void>& outcome) {
    if (outcome) return log_pull_success(image);
    const PullFailure& failure = outcome.error();
    if (failure.kind == PullFailureKind::Status) {
        log_pull_status(image, failure.status, failure.message);
    } else if (failure.kind == PullFailureKind::Progress) {
        LOG_ERROR(kLogTarget, "Failed to pull image: {}. {}", image, failure.message);
    }
}

void log_pull_outcome(std::string_view image, const common::docker::DockerResult<void>& outcome) {
    if (outcome) return log_pull_success(image);
    const auto& error = outcome.error();
    if (error.kind == common::docker::DockerErrorKind::Status) {
        log_pull_status(image, error.status, error.message);
    } else {
        LOG_ERROR(kLogTarget, "Unexpected error while pulling image {}: {}", image, error.debug());
    }
}

// The whole answer goes in as one piece, and finish() stands for the closed connection, so
// response must be complete.
PullResult<void> handle_pull_response(std::string_view image, std::string_view response) {
    PullResponseReader reader;
    reader.feed(response);
    PullResult<void> outcome = reader.finish();
    log_pull_outcome(image, outcome);
    return outcome;
}

}  // namespace tarnoki::parts::deploy::docker
