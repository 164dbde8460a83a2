#pragma once
// The engine's answer to a raw image-create request, read without any I/O: the status line, the headers, the
// (possibly chunked) body and the progress lines in it. Fed in pieces split anywhere, the reader reaches the same
// verdict as reading the whole answer at once, while holding only the head, the current progress line and the first
// error (or, for an error status, the body text).

#include "common/docker/error.hpp"
#include "common/docker/pull_progress.hpp"
#include "deploy/pull/chunked_decoder.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {

inline constexpr std::string_view kInvalidHttpResponse = "Docker returned an invalid HTTP response";
inline constexpr std::string_view kInvalidHttpStatus = "Docker returned an invalid HTTP status";

enum class PullFailureKind {
    Status,    // the engine answered with a status outside 2xx
    Progress,  // a progress line reported an error
    Io,        // connect, write or read failed, or the answer could not be read
    Header,    // the registry-auth header could not be built
};

struct PullFailure {
    PullFailureKind kind = PullFailureKind::Io;
    unsigned status = 0;  // Status only
    // Status: the body text; Progress: the first error message (both with CR and LF written as \r and \n);
    // Io, Header: what went wrong. Never a credential.
    std::string message;

    std::string display() const;
    friend bool operator==(const PullFailure&, const PullFailure&) = default;
    friend std::ostream& operator<<(std::ostream& out, const PullFailure& f) { return out << f.display(); }
};

// Called by PullResult<T>::value() on an error; found by argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const PullFailure& failure, const boost::source_location&);

template <class T>
using PullResult = boost::system::result<T, PullFailure>;

struct PullResponseLimits {
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_line_bytes = 1 << 20;        // a longer progress line is passed over
    std::size_t max_error_body_bytes = 64 * 1024;  // kept of an error status's body
};

class PullResponseReader {
public:
    explicit PullResponseReader(PullResponseLimits limits = {});

    void feed(std::string_view piece);
    // The verdict once the engine has closed the connection; nothing is logged here.
    PullResult<void> finish();

private:
    void take_head(std::string_view head);
    void take_body(std::string_view bytes);
    void take_decoded(std::string_view data);
    void take_line(std::string_view line);

    PullResponseLimits limits_;
    bool head_done_ = false;
    std::string head_;  // until the blank line
    std::optional<PullFailure> decided_;
    unsigned status_ = 0;
    bool chunked_ = false;
    ChunkedDecoder chunks_;
    std::string decoded_;  // scratch for one piece
    common::docker::ProgressLines lines_;
    std::optional<std::string> progress_error_;
    std::string error_body_;
};

// Parses the whole answer, logs the outcome of a status or progress failure and of a success, and returns it.
PullResult<void> handle_pull_response(std::string_view image, std::string_view response);

// The log record of an outcome; an Io or Header failure gets none.
void log_pull_outcome(std::string_view image, const PullResult<void>& outcome);
// The same records for the engine client's pull, whose other failures are logged with their details.
void log_pull_outcome(std::string_view image, const common::docker::DockerResult<void>& outcome);

}  // namespace tarnoki::parts::deploy::docker
