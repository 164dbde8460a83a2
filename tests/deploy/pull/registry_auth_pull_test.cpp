// The raw pull and the manager's choice of pull against scripted engines on real Unix sockets: the exact request
// bytes, and each kind of answer.

#include "deploy/pull/registry_auth_pull.hpp"

#include "common/docker/scripted_engine.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/pull/registry_auth_header.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnoki::testing::chunked_answer;
using tarnoki::testing::http_answer;
using tarnoki::testing::LogCapture;
using tarnoki::testing::ScriptedAnswer;
using tarnoki::testing::ScriptedEngine;
using tarnoki::testing::TempDir;
using Lines = std::vector<std::string>;

// Username and password are both set, so auth is left out of the header built from these
// credentials.
const RegistryCredentials kCredentials{
    .username = "robot", .password = "pa55-w0rd", .auth = "cm5bi1O7mWL7UM60XQJf", .serveraddress = "r.example"};
// Two JSON objects, one to a line and neither with an error, so an engine that answers 200 with
// this text has completed the pull.
constexpr std::string_view kProgress =
    R"({"status":"Pulling from team/app","id":"1.2"})" "\n" R"({"status":"Downloading","progressDetail":{"current":1}})" "\n";

class RawPullTest : public ::testing::Test {
protected:
    PullResult<void> pull(std::string image, std::filesystem::path socket) {
        // The lambda is no coroutine itself: it hands on the awaitable of the function under test.
        // Capturing by reference works because run_async returns only with the finished result,
        // while image and socket are still alive in this call.
        return tarnoki::testing::run_async([&](asio::any_io_executor) {
            return pull_image_reference_with_registry_auth(image, kCredentials, socket);
        });
    }
    PullResult<void> pull(std::string image = "team/app:1.2") { return pull(std::move(image), engine.socket_path()); }

    // The value comes from the same function the raw pull relies on, so these tests check where
    // the header is placed and that it stays out of the log, not how it is encoded.
    std::string header() const { return registry_auth_header(kCredentials).value(); }

    // Neither the password nor the header value may appear in any record.
    void expect_no_secret(const Lines& records) const {
        for (const auto& line : records) {
            EXPECT_EQ(line.find(*kCredentials.password), std::string::npos) << line;
            EXPECT_EQ(line.find(header()), std::string::npos) << line;
        }
    }

    // The engine's socket path is made from dir, so dir must be declared first. Members are
    // destroyed in reverse order, which also ends the engine before its directory object.
    TempDir dir;
    ScriptedEngine engine{dir / "engine.sock"};
};

TEST_F(RawPullTest, SendsTheExactRequestAndSucceedsOnCleanProgress) {
    // The answer has to be scripted before the pull starts, because pull blocks until the exchange
    // is over.
    engine.answer(ScriptedAnswer{.pieces = {chunked_answer("200 OK", kProgress, {7, 30})}});
    LogCapture log;
    const auto pulled = pull();
    ASSERT_TRUE(pulled) << pulled.error().display();
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The whole head is compared as one string, so a changed header order, an extra header or a
    // different line ending fails here.
    EXPECT_EQ(requests[0].head,
              "POST /v1.43/images/create?fromImage=team%2Fapp%3A1.2 HTTP/1.1\r\n"
              "Host: docker\r\n"
              "User-Agent: velkora-agent\r\n"
              "X-Registry-Auth: " + header() + "\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n"
              "\r\n");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(log.records(), (Lines{"INFO: Attempting to pull image: team/app:1.2",
                                    "INFO: Successfully pulled image: team/app:1.2"}));
}

TEST_F(RawPullTest, JudgesEachKindOfAnswer) {
    // Both keys carry a text, and the expected failure quotes the one in errorDetail, so that
    // message takes precedence over the plain error value.
    const std::string error_line = R"({"errorDetail":{"message":"unauthorized: authentication required"},"error":"x"})";
    // This head is for answers whose chunks are written by hand. A size is hexadecimal: 2d
    // announces the 45 bytes of the first progress object, and 64 announces 100 bytes of which
    // only 15 arrive before the connection closes, which gives kChunkExceedsResponse.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        ScriptedAnswer answer;
        // An empty optional means success. The number in a PullFailure is the HTTP status for the
        // Status kind and 0 for Progress and Io, even when an error in the progress came after a
        // 200.
        std::optional<PullFailure> failure;
        // A Status or Progress failure is logged by the raw pull, while an Io failure is only
        // returned and leaves the attempt as the sole record. The 404 case also shows that the
        // newline at the end of the body is dropped from both the message and the record.
        std::string last_record;  // after "Attempting to pull image: ..."; empty when there is none
    } cases[] = {
        {"progress arriving slowly",
         {.pieces = {head, "2d\r\n", R"({"status":"Pulling from team/app","id":"1.2"})", "\r\n0\r\n\r\n"},
          .pause = 20ms},
         std::nullopt, "INFO: Successfully pulled image: team/app:1.2"},
        {"progress carrying an error",
         {.pieces = {chunked_answer("200 OK", std::string(kProgress) + error_line + "\n", {10})}},
         PullFailure{PullFailureKind::Progress, 0, "unauthorized: authentication required"},
         "ERROR: Failed to pull image: team/app:1.2. unauthorized: authentication required"},
        {"404 with a message",
         {.pieces = {http_answer("404 Not Found", R"({"message":"no such image"})" "\n",
                                 "Content-Type: application/json\r\n")}},
         PullFailure{PullFailureKind::Status, 404, R"({"message":"no such image"})"},
         R"(ERROR: Failed to pull image: team/app:1.2. Server responded with status code 404: {"message":"no such image"})"},
        {"500 chunked",
         {.pieces = {chunked_answer("500 Internal Server Error", R"({"message":"boom"})", {4})}},
         PullFailure{PullFailureKind::Status, 500, R"({"message":"boom"})"},
         R"(ERROR: Failed to pull image: team/app:1.2. Server responded with status code 500: {"message":"boom"})"},
        {"connection closed mid-chunk", {.pieces = {head, "64\r\n{\"status\":\"Pull"}},
         PullFailure{PullFailureKind::Io, 0, std::string(kChunkExceedsResponse)}, ""},
        {"connection closed between chunks", {.pieces = {head, "3\r\nabc\r\n"}},
         PullFailure{PullFailureKind::Io, 0, std::string(kInvalidChunkedResponse)}, ""},
        {"malformed chunk size", {.pieces = {head, "zz\r\n{}\r\n0\r\n\r\n"}},
         PullFailure{PullFailureKind::Io, 0, std::string(kInvalidChunkSize)}, ""},
        {"connection closed before any answer", {},
         PullFailure{PullFailureKind::Io, 0, std::string(kInvalidHttpResponse)}, ""},
        {"a status line that is no HTTP", {.pieces = {"SSH-2.0-OpenSSH\r\n\r\n"}},
         PullFailure{PullFailureKind::Io, 0, std::string(kInvalidHttpStatus)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.answer(c.answer);
        // A new capture for each case keeps the records of earlier cases out of the exact
        // comparison below.
        LogCapture log;
        const auto pulled = pull();
        if (c.failure) {
            ASSERT_FALSE(pulled);
            // Kind, status and message are all given in the expected value, so a failure of the
            // right kind with the wrong text still fails the case.
            EXPECT_EQ(pulled.error(), *c.failure);
        } else {
            EXPECT_TRUE(pulled) << pulled.error().display();
        }
        Lines expected = {"INFO: Attempting to pull image: team/app:1.2"};
        if (!c.last_record.empty()) expected.push_back(c.last_record);
        const Lines records = log.records();
        EXPECT_EQ(records, expected);
        expect_no_secret(records);
    }
    // One request per case also shows that a broken answer does not make the raw pull try again,
    // not even when the engine closes without answering.
    EXPECT_EQ(engine.requests().size(), std::size(cases));
}

TEST_F(RawPullTest, AnEngineThatCannotBeReachedIsAnIoFailureWithoutARecord) {
    LogCapture log;
    // Nothing listens on this path, so the connection attempt itself fails. Only the kind is fixed
    // below and the message just has to be non-empty, since its wording can come from the system.
    const auto pulled = pull("team/app", dir / "nobody-listens.sock");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, PullFailureKind::Io);
    EXPECT_FALSE(pulled.error().message.empty());
    // The record shows the reference as the caller gave it, without the :latest that is added for
    // the request.
    EXPECT_EQ(log.records(), (Lines{"INFO: Attempting to pull image: team/app"}));
}

TEST_F(RawPullTest, CredentialsThatCannotBeWrittenFailBeforeConnecting) {
    RegistryCredentials bad = kCredentials;
    // The byte \xfe cannot occur in UTF-8, so the credentials cannot be written as JSON and no
    // header value comes out.
    bad.password = "pa55\xfe";
    LogCapture log;
    // The fixture's pull is tied to kCredentials, so the function is called directly here with the
    // altered copy.
    const auto pulled = tarnoki::testing::run_async([&](asio::any_io_executor) {
        return pull_image_reference_with_registry_auth("team/app", bad, engine.socket_path());
    });
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, PullFailureKind::Header);
    // Searching for the readable start of the password also catches a message that quotes only
    // part of it, up to the invalid byte.
    EXPECT_EQ(pulled.error().message.find("pa55"), std::string::npos);
    EXPECT_EQ(pulled.error().display().find("pa55"), std::string::npos);
    // The attempt is logged before the header is built, so its record is there although no
    // connection was made.
    EXPECT_EQ(log.records(), (Lines{"INFO: Attempting to pull image: team/app"}));
    EXPECT_TRUE(engine.requests().empty());
}

// The manager sends a pull with credentials to the raw-pull socket and one without to its client's engine.
class ManagerPullTest : public ::testing::Test {
protected:
    common::Result<void> pull(std::string image, std::optional<RegistryCredentials> credentials) {
        return tarnoki::testing::run_async([&](asio::any_io_executor executor) {
            // Everything the coroutine needs is passed as a parameter and so lives in its frame.
            // It must not capture, because the lambda object is a temporary that is gone while the
            // pull is still running.
            return [](asio::any_io_executor executor, std::filesystem::path client_socket,
                      DockerManagerOptions options, std::string image,
                      std::optional<RegistryCredentials> credentials) -> asio::awaitable<common::Result<void>> {
                // The client and the options name different sockets, so the engine that receives
                // the request tells which way the manager chose.
                DockerManager manager(common::docker::DockerClient(executor, client_socket), std::move(options));
                co_return co_await manager.pull_image_reference(std::move(image), std::move(credentials));
            }(executor, client_engine.socket_path(),
                   DockerManagerOptions{.registry_auth_pull_socket = raw_engine.socket_path()}, image, credentials);
        });
    }

    TempDir dir;
    ScriptedEngine client_engine{dir / "client.sock"};
    ScriptedEngine raw_engine{dir / "raw.sock"};
};

// The default is only compared here and nothing connects to it. The other tests of this fixture
// set the socket themselves, so they would not notice if it changed.
TEST_F(ManagerPullTest, TheRawPullSocketDefaultsToTheEnginesFixedPath) {
    EXPECT_EQ(DockerManagerOptions{}.registry_auth_pull_socket, std::filesystem::path("/var/run/docker.sock"));
}

TEST_F(ManagerPullTest, PullsWithCredentialsOverTheRawSocket) {
    raw_engine.answer({.pieces = {chunked_answer("200 OK", kProgress)}});
    LogCapture log;
    const auto pulled = pull("team/app", kCredentials);
    ASSERT_TRUE(pulled) << pulled.error().message;
    ASSERT_EQ(raw_engine.requests().size(), 1u);
    // The raw pull puts the default tag into fromImage itself, as %3Alatest, where the client
    // sends a separate tag parameter.
    EXPECT_EQ(raw_engine.requests()[0].request_line(),
              "POST /v1.43/images/create?fromImage=team%2Fapp%3Alatest HTTP/1.1");
    // The choice is exclusive: with credentials, the client's engine must see no request at all.
    EXPECT_TRUE(client_engine.requests().empty());
    EXPECT_EQ(log.records(),
              (Lines{"INFO: Attempting to pull image: team/app", "INFO: Successfully pulled image: team/app"}));
}

// The client takes the text out of the message field of an error body, where the raw pull quotes
// the body whole. An error inside a 200 answer fails the pull too: the log then shows the
// DockerError with its kind and status 0, while the caller gets a plain sentence around the same
// text.
TEST_F(ManagerPullTest, PullsWithoutCredentialsThroughTheClient) {
    const struct {
        const char* name;
        std::string answer;
        std::string last_record;
        std::string failure;  // empty: success
    } cases[] = {
        {"success", chunked_answer("200 OK", kProgress), "INFO: Successfully pulled image: team/app", ""},
        {"error status",
         http_answer("404 Not Found", R"({"message":"pull access denied for team/app"})",
                     "Content-Type: application/json\r\n"),
         "ERROR: Failed to pull image: team/app. Server responded with status code 404: pull access denied for team/app",
         "Docker responded with status code 404: pull access denied for team/app"},
        {"error in the progress", chunked_answer("200 OK", R"({"error":"manifest unknown"})" "\n"),
         R"(ERROR: Unexpected error while pulling image team/app: DockerError { kind: Engine, status: 0, message: "manifest unknown" })",
         "the Docker Engine reported an error: manifest unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_engine.answer({.pieces = {c.answer}});
        LogCapture log;
        const auto pulled = pull("team/app", std::nullopt);
        if (c.failure.empty()) {
            EXPECT_TRUE(pulled) << pulled.error().message;
        } else {
            ASSERT_FALSE(pulled);
            EXPECT_EQ(pulled.error().message, c.failure);
        }
        EXPECT_EQ(log.records(), (Lines{"INFO: Attempting to pull image: team/app", c.last_record}));
        // Requests pile up in client_engine over the cases, so the last one belongs to the pull
        // just made.
        const auto request = client_engine.requests().back();
        EXPECT_EQ(request.request_line(), "POST /v1.43/images/create?fromImage=team%2Fapp&tag=latest HTTP/1.1");
        EXPECT_EQ(request.head.find("X-Registry-Auth"), std::string::npos);
    }
    // Checked after the loop, this covers the failing cases too: an error from the client does not
    // make the manager fall back to the raw pull.
    EXPECT_TRUE(raw_engine.requests().empty());
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
