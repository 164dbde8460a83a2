// Pulls through the manager against the real engine and registry of tests/env/with-docker-env.sh, seen through
// the recording proxy: with credentials by the raw request, without them through the engine client.

#include "deploy/docker_manager.hpp"

#include "common/base64.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::docker {
namespace {

using tarnoki::testing::remove_image;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnoki::testing::LogCapture;
using tarnoki::testing::RecordedDockerRequest;
using tarnoki::testing::TempDir;
using Lines = std::vector<std::string>;


class PullEngineTest : public ::testing::Test, protected tarnoki::testing::DockerEngineFixture {
protected:
    PullEngineTest() : DockerEngineFixture("vk-pull-test") {}

    // A fatal failure inside start_engine only returns from that function, so the wrapper is
    // needed to stop SetUp here as well.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(dir / "proxy.sock"));
        // The image has to be absent before a test, or finding it after a pull would prove
        // nothing. A 404 means it was not there to begin with, which is just as good as a removal.
        const unsigned dropped = remove_image(env.socket, env.registry_image);
        ASSERT_TRUE(dropped == 200 || dropped == 404) << dropped;
    }

    // GoogleTest calls TearDown even after a fatal failure in SetUp, so proxy can still be null
    // here.
    void TearDown() override {
        if (proxy) remove_image(env.socket, env.registry_image);
    }

    common::Result<void> pull(std::string image, std::optional<RegistryCredentials> credentials) {
        return tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) {
                // The coroutine lambda captures nothing and takes its values as parameters, which
                // are copied or moved into the coroutine frame. Captures would live in the
                // temporary lambda object, which is gone before the awaited work has finished.
                return [](asio::any_io_executor executor, std::filesystem::path socket, std::string image,
                          std::optional<RegistryCredentials> credentials) -> asio::awaitable<common::Result<void>> {
                    DockerManagerOptions options;
                    // The raw pull and the engine client get the same proxy socket, so a pull is
                    // recorded whichever of the two ways the manager picks.
                    options.registry_auth_pull_socket = socket;
                    DockerManager manager(common::docker::DockerClient(executor, socket), std::move(options));
                    // Awaiting here, rather than returning the inner awaitable, keeps the local
                    // manager alive until the pull is done.
                    co_return co_await manager.pull_image_reference(std::move(image), std::move(credentials));
                }(executor, proxy->socket_path(), image, credentials);
            },
            120s);
    }

    RegistryCredentials credentials(std::string password) const {
        return {.username = env.user, .password = std::move(password), .serveraddress = env.registry};
    }

    std::vector<RecordedDockerRequest> pulls() const { return requests_to("/v1.43/images/create"); }

    // One record for the attempt and one for the outcome; no secret in either.
    void expect_records(const Lines& records, const std::string& image, const std::string& password) {
        // This assertion ends only the helper, not the test that called it. Callers therefore read
        // the second record with at(1), which throws if it is missing.
        ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
        EXPECT_EQ(records[0], "INFO: Attempting to pull image: " + image);
        for (const auto& line : records) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
            for (const auto& request : pulls()) {
                const std::string header = request.header("X-Registry-Auth");
                // Pulls without credentials have no such header, and searching a line for an empty
                // string succeeds at position 0, so without this check those pulls would fail the
                // test.
                if (!header.empty()) {
                    EXPECT_EQ(line.find(header), std::string::npos) << line;
                }
            }
        }
    }

    // Only colon and slash are replaced, so team/app:1 becomes team%2Fapp%3A1. A reference with
    // other characters that need escaping, such as the @ of a digest, would not match what the raw
    // pull sends.
    static std::string form_encoded(const std::string& text) {
        std::string out;
        for (const char c : text) out += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
        return out;
    }

    TempDir dir;
};

TEST_F(PullEngineTest, PullsWithTheRightCredentials) {
    LogCapture log(log::Level::Info);
    const auto pulled = pull(env.registry_image, credentials(env.password));
    ASSERT_TRUE(pulled) << pulled.error().message;
    const Lines records = log.records();
    expect_records(records, env.registry_image, env.password);
    EXPECT_EQ(records.at(1), "INFO: Successfully pulled image: " + env.registry_image);

    const auto requests = pulls();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The raw pull appends :latest to a bare name, so this comparison needs env.registry_image to
    // carry its own tag.
    EXPECT_EQ(requests[0].target, "/v1.43/images/create?fromImage=" + form_encoded(env.registry_image));
    const auto auth = common::base64_decode(requests[0].header("X-Registry-Auth"), common::Base64Alphabet::UrlSafe);
    ASSERT_TRUE(auth);
    // The json object is dumped with sorted keys and no spaces, the same form the header is built
    // from, so the decoded bytes can be compared directly.
    EXPECT_EQ(*auth, json({{"password", env.password}, {"serveraddress", env.registry}, {"username", env.user}}).dump());
    // The image is really there now.
    EXPECT_EQ(remove_image(env.socket, env.registry_image), 200u);
}

TEST_F(PullEngineTest, FailsWithTheEnginesMessage) {
    // The name lies in the same registry and is asked for with the right password, so the expected
    // failure is about the manifest and not about the login.
    const std::string missing = env.registry + "/velkora-test/no-such-image:1";
    const struct {
        const char* name;
        std::string image;
        std::optional<RegistryCredentials> credentials;
        std::string password;  // that must not be logged
        const char* engine_says;
    } cases[] = {
        {"wrong password", env.registry_image, credentials(env.password + "x"), env.password + "x", "unauthorized"},
        {"missing image", missing, credentials(env.password), env.password, "manifest unknown"},
        {"no credentials for a registry that wants them", env.registry_image, std::nullopt, env.password,
         "no basic auth credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The proxy keeps its records across the cases of this test, so the one new pull is found
        // by counting from here.
        const std::size_t before = pulls().size();
        LogCapture log(log::Level::Info);
        const auto pulled = pull(c.image, c.credentials);
        ASSERT_FALSE(pulled);
        const Lines records = log.records();
        expect_records(records, c.image, c.password);
        // Whichever way the engine tells it (an error status or an error in the progress), the record quotes it.
        const std::string status_prefix = "ERROR: Failed to pull image: " + c.image + ". ";
        const std::string unexpected_prefix = "ERROR: Unexpected error while pulling image " + c.image + ": ";
        const std::string& outcome = records.at(1);
        // A raw pull reports a bad status and an error in the progress with the same prefix. The
        // engine client logs an error in the progress as unexpected, so the second prefix is
        // accepted only for the case without credentials.
        EXPECT_TRUE(outcome.starts_with(status_prefix) || (!c.credentials && outcome.starts_with(unexpected_prefix)))
            << outcome;
        EXPECT_NE(outcome.find(c.engine_says), std::string::npos) << outcome;

        ASSERT_EQ(pulls().size(), before + 1);
        const RecordedDockerRequest request = pulls().back();
        EXPECT_EQ(request.header("X-Registry-Auth").empty(), !c.credentials);
        // The raw pull sends name and tag together in fromImage, while the client sends the tag as
        // a parameter of its own. Cutting at the last colon leaves the part both share: for the
        // missing image, :1 is dropped and a port in the registry name stays.
        EXPECT_TRUE(request.target.starts_with("/v1.43/images/create?fromImage=" +
                                               form_encoded(c.image.substr(0, c.image.rfind(':')))))
            << request.target;
    }
    // The 404 shows that none of the failed pulls left the image behind.
    EXPECT_EQ(remove_image(env.socket, env.registry_image), 404u);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
