#pragma once
// What a Docker Engine request can fail with. The display form is one line for log records; no part of it ever
// comes from a request's headers, so registry credentials cannot leak through it.

#include <boost/system/result.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace tarnoki::common::docker {

enum class DockerErrorKind {
    Connect,   // the engine's socket could not be reached
    Io,        // the connection failed after it was made
    Timeout,   // no answer within the request's time limit
    Status,    // the engine answered with an error status; `message` is its own explanation
    Protocol,  // an answer that cannot be read: HTTP, JSON or log-stream framing
    Engine,    // an error that the engine reported inside a stream (pull progress, log stream)
    Request,   // the request could not be written (a header value with a line break)
};

struct DockerError {
    DockerErrorKind kind = DockerErrorKind::Io;
    unsigned status = 0;  // the HTTP status when there was one
    std::string message;

    // "Docker responded with status code 404: No such container: x", "error trying to connect: ...", ...
    std::string display() const;
    // Every field, for records that need to tell the kinds apart.
    std::string debug() const;

    friend bool operator==(const DockerError&, const DockerError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const DockerError& error) { return out << error.display(); }
};

const char* kind_name(DockerErrorKind kind);

// Text from the engine made fit for a one-line message: valid UTF-8, surrounding whitespace trimmed, cut at
// 1024 bytes.
std::string engine_text(std::string_view bytes);

// An error status with the engine's explanation: the "message" member of a JSON body, else the body as text.
DockerError status_error(unsigned status, std::string_view body);

// Called by DockerResult<T>::value() on an error; found by argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const DockerError& error, const boost::source_location&);

template <class T>
using DockerResult = boost::system::result<T, DockerError>;

}  // namespace tarnoki::common::docker
