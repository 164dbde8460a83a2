/*
 * Pins down the two texts a DockerError gives of itself and the way status_error turns a status
 * code and an answer's body into such an error. Both tests walk a table and compare exact results,
 * so a changed prefix, escape or length limit shows up here. The first table builds its errors
 * directly from kind, status and message, while the second starts from a raw body and checks which
 * message is taken out of it.
 */
#include "common/docker/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnoki::common::docker {
namespace {

using namespace std::string_literals;

// display() puts a prefix chosen by the kind before the message. With an empty message the
// separator goes as well, so 500 and "" end at "status code 500" with no colon. debug() keeps all
// three fields and escapes quotes and line feeds, while display() passes them through unchanged,
// as the Engine row shows.
TEST(DockerError, DisplaysAndDebugsEachKind) {
    const struct {
        DockerError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {{DockerErrorKind::Status, 404, "No such container: x"},
         "Docker responded with status code 404: No such container: x",
         R"(DockerError { kind: Status, status: 404, message: "No such container: x" })"},
        {{DockerErrorKind::Status, 500, ""},
         "Docker responded with status code 500",
         R"(DockerError { kind: Status, status: 500, message: "" })"},
        {{DockerErrorKind::Connect, 0, "/run/d.sock: no such file or directory"},
         "error trying to connect: /run/d.sock: no such file or directory",
         R"(DockerError { kind: Connect, status: 0, message: "/run/d.sock: no such file or directory" })"},
        {{DockerErrorKind::Io, 0, "connection reset by peer"},
         "error talking to the Docker Engine: connection reset by peer",
         R"(DockerError { kind: Io, status: 0, message: "connection reset by peer" })"},
        {{DockerErrorKind::Timeout, 0, "no answer from the Docker Engine within 120 s"},
         "timed out: no answer from the Docker Engine within 120 s",
         R"(DockerError { kind: Timeout, status: 0, message: "no answer from the Docker Engine within 120 s" })"},
        {{DockerErrorKind::Protocol, 0, "x"},
         "invalid answer from the Docker Engine: x",
         R"(DockerError { kind: Protocol, status: 0, message: "x" })"},
        {{DockerErrorKind::Engine, 0, "say \"no\"\n"},
         "the Docker Engine reported an error: say \"no\"\n",
         R"(DockerError { kind: Engine, status: 0, message: "say \"no\"\n" })"},
        {{DockerErrorKind::Request, 0, "invalid value in header X-Registry-Auth"},
         "invalid Docker Engine request: invalid value in header X-Registry-Auth",
         R"(DockerError { kind: Request, status: 0, message: "invalid value in header X-Registry-Auth" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// A text "message" member wins and is trimmed at both ends; if it is not text, like 7, the whole
// body becomes the message. The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, three
// bytes long. A body of 2000 letters is cut to 1024.
TEST(DockerError, TakesTheEnginesExplanationFromAnErrorBody) {
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"message":"No such container: nope"})"
         "\n",
         "No such container: nope"},
        {R"({"message":"  spaced\n"})", "spaced"},
        {R"({"message":7})", R"({"message":7})"},
        {"plain text\r\n", "plain text"},
        {"", ""},
        {"bad \xff byte"s, "bad \xEF\xBF\xBD byte"},
        {std::string(2000, 'a'), std::string(1024, 'a')},
    };
    for (const auto& c : cases) {
        const DockerError error = status_error(409, c.body);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(error, (DockerError{DockerErrorKind::Status, 409, c.message})) << c.body;
    }
}

}  // namespace
}  // namespace tarnoki::common::docker
