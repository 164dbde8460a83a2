/*
 * Builds Docker request errors and renders them as text. `status_error` reduces an error answer's
 * body to a short message through `engine_text`; `display` and `debug` format the stored fields,
 * and `throw_exception_from_error` turns the display form into an exception.
 */
#include "common/docker/error.hpp"

#include "common/ascii.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tarnoki::common::docker {

namespace {

// Counts bytes before the repair; a cut character replaced by a longer replacement character can
// make the result slightly longer.
constexpr std::size_t kMaxMessageBytes = 1024;

}  // namespace

std::string engine_text(std::string_view bytes) {
    // Repaired after the cut, so a character split by it becomes one replacement character.
    return utf8_repair(trim_blanks(bytes).substr(0, kMaxMessageBytes));
}

// The body {"message":"No such container: x"} gives just that sentence. A body that is not JSON,
// or has no string "message", is used whole, and an empty body leaves the message empty.
DockerError status_error(unsigned status, std::string_view body) {
    const auto json = parse_json(body);
    if (json && json->is_object()) {
        if (const auto found = json->find("message"); found != json->end() && found->is_string()) {
            return {DockerErrorKind::Status, status, engine_text(found->get_ref<const std::string&>())};
        }
    }
    return {DockerErrorKind::Status, status, engine_text(body)};
}

const char* kind_name(DockerErrorKind kind) {
    switch (kind) {
        case DockerErrorKind::Connect: return "Connect";
        case DockerErrorKind::Io: return "Io";
        case DockerErrorKind::Timeout: return "Timeout";
        case DockerErrorKind::Status: return "Status";
        case DockerErrorKind::Protocol: return "Protocol";
        case DockerErrorKind::Engine: return "Engine";
        case DockerErrorKind::Request: return "Request";
    }
    // Reached only by a value outside the enumerators.
    return "Unknown";
}

std::string DockerError::display() const {
    switch (kind) {
        case DockerErrorKind::Connect: return "error trying to connect: " + message;
        case DockerErrorKind::Io: return "error talking to the Docker Engine: " + message;
        case DockerErrorKind::Timeout: return "timed out: " + message;
        case DockerErrorKind::Status:
            // With an empty message the colon is left out too: "Docker responded with status code
            // 404".
            return "Docker responded with status code " + std::to_string(status) +
                   (message.empty() ? std::string() : ": " + message);
        case DockerErrorKind::Protocol: return "invalid answer from the Docker Engine: " + message;
        case DockerErrorKind::Engine: return "the Docker Engine reported an error: " + message;
        case DockerErrorKind::Request: return "invalid Docker Engine request: " + message;
    }
    return message;
}

std::string DockerError::debug() const {
    // The message as a JSON string: quotes and control characters escaped, bad UTF-8 replaced.
    const std::string quoted = to_compact_text(nlohmann::json(message));
    return std::string("DockerError { kind: ") + kind_name(kind) + ", status: " + std::to_string(status) +
           ", message: " + quoted + " }";
}

void throw_exception_from_error(const DockerError& error, const boost::source_location&) {
    // The exception carries only the display text, so a caller that needs the kind or status must
    // read `error()` instead of calling `value()`.
    throw std::runtime_error(error.display());
}

}  // namespace tarnoki::common::docker
