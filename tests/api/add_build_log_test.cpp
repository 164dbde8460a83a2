/*
 * Runs the build log and build status calls against a scripted HTTP server and checks the returned
 * result, the requests that arrived and the log records. Only status 200 counts as accepted: a
 * 500, 502 or 201 still gives a successful result but leaves an ERROR record, while a dropped
 * connection gives a failure and adds no record. An accepted error line leads to a second request
 * that marks the build as failed. The last test calls the body decoder directly, with no server
 * involved.
 */
#include "api/add_build_log.hpp"

#include "api/cloud_fixture.hpp"

#include <gmock/gmock.h>

namespace tarnoki::parts::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedResponse;

constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";

class BuildLogTest : public testing::CloudFixture {
protected:
    // run_async hands back the coroutine's result, so `text` and `is_error`, captured by
    // reference, are still alive while the coroutine uses them.
    common::Result<void> add_log(std::string text, bool is_error) {
        return testing::run_async([&](auto) -> boost::asio::awaitable<common::Result<void>> {
            co_return co_await add_log_to_build_deployment(context, "build-42", text, is_error);
        });
    }
    common::Result<void> completed() {
        return testing::run_async([&](auto) -> boost::asio::awaitable<common::Result<void>> {
            co_return co_await mark_build_deployment_as_completed(context, "build-42");
        });
    }
};

TEST_F(BuildLogTest, InfoLineIsSentWithTheAgentPrefix) {
    cloud.on("POST", kAddLog, ScriptedResponse{.status = 200});
    EXPECT_TRUE(add_log("Pulling image \"nginx\"", false));
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kAddLog);
    // Compared as text, so member order and the escaped quotes count too. The "[Agent] " prefix
    // belongs to the request alone; the log record below has the bare text.
    EXPECT_EQ(requests[0].body,
              R"({"buildId":"build-42","buildLogType":"info","message":"[Agent] Pulling image \"nginx\""})");
    EXPECT_EQ(requests[0].header("Agent-Id"), kAgentId);
    EXPECT_EQ(requests[0].header("Agent-Secret"), kAgentSecret);
    EXPECT_THAT(log.records(), ElementsAre("INFO: Informed cloud of build log message: Pulling image \"nginx\""));
}

TEST_F(BuildLogTest, AcceptedErrorLineMarksTheBuildFailedOnce) {
    cloud.on("POST", kAddLog, ScriptedResponse{.status = 200});
    cloud.on("POST", kFailed, ScriptedResponse{.status = 200});
    EXPECT_TRUE(add_log("Deployment failed. No image.", true));
    const auto requests = cloud.requests();
    // One call, two requests: the line itself, then the failure mark, sent because the line was an
    // error and was answered with 200.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body,
              R"({"buildId":"build-42","buildLogType":"error","message":"[Agent] Deployment failed. No image."})");
    EXPECT_EQ(requests[1].target, kFailed);
    EXPECT_EQ(requests[1].body, R"({"buildId":"build-42"})");
    EXPECT_THAT(log.records(), ElementsAre("INFO: Informed cloud of build log message: Deployment failed. No image.",
                                           "INFO: Informed cloud of build deployment failure."));
}

TEST_F(BuildLogTest, RefusedLinesAreLoggedAndNeverMarkTheBuild) {
    // 201 stands beside 500 to show that acceptance means exactly 200, not any 2xx status.
    for (const unsigned status : {500u, 201u}) {
        // Byte e9 is é in ISO-8859-1. The log must hold it as UTF-8, c3 a9, so the charset in
        // Content-Type has to be applied.
        cloud.on("POST", kAddLog,
                 ScriptedResponse{.status = status, .headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
                                  .body = "caf\xe9 down"});
        EXPECT_TRUE(add_log("step", true));
        EXPECT_EQ(log.records().back(), "ERROR: Could not inform cloud of build log message; " +
                                            std::to_string(status) + ", caf\xc3\xa9 down: step");
    }
    // `is_error` was true in both rounds, so it is the refusal that held the mark back.
    EXPECT_THAT(cloud.requests_to(kFailed), IsEmpty());
}

TEST_F(BuildLogTest, UnansweredLineIsAFailureThatLogsNothing) {
    cloud.on("POST", kAddLog, ScriptedResponse{.action = ScriptedResponse::Action::Close});
    EXPECT_FALSE(add_log("step", true));
    EXPECT_THAT(cloud.requests_to(kFailed), IsEmpty());
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(BuildLogTest, StatusMarks) {
    cloud.on("POST", kAddLog, ScriptedResponse{.status = 200});
    // The byte ff cannot occur in UTF-8 and becomes U+FFFD, ef bf bd, in the log. A refused mark
    // does not turn the call into a failure.
    cloud.on("POST", kFailed, ScriptedResponse{.status = 502, .body = "bad \xff gateway"});
    EXPECT_TRUE(add_log("broken", true));
    EXPECT_EQ(log.records().back(),
              "ERROR: Could not inform cloud of build deployment failure; 502, bad \xef\xbf\xbd gateway.");

    cloud.on("POST", kCompleted, ScriptedResponse{.status = 200});
    EXPECT_TRUE(completed());
    EXPECT_EQ(log.records().back(), "INFO: Informed cloud of build deployment completion.");
    EXPECT_EQ(cloud.requests_to(kCompleted).at(0).body, R"({"buildId":"build-42"})");

    cloud.on("POST", kCompleted, ScriptedResponse{.status = 201, .body = "later"});
    EXPECT_TRUE(completed());
    EXPECT_EQ(log.records().back(), "ERROR: Could not inform cloud of build deployment completion; 201, later.");

    // Earlier steps have filled the log, so silence shows as an unchanged count, not as an empty
    // list.
    const auto logged = log.records().size();
    cloud.on("POST", kCompleted, ScriptedResponse{.action = ScriptedResponse::Action::Close});
    EXPECT_FALSE(completed());
    EXPECT_EQ(log.records().size(), logged);
}

TEST(BuildLogBodyText, CharacterSets) {
    EXPECT_EQ(body_text("plain", ""), "plain");
    EXPECT_EQ(body_text("caf\xc3\xa9", "application/json"), "caf\xc3\xa9");
    EXPECT_EQ(body_text("caf\xe9", "text/plain; charset=iso-8859-1"), "caf\xc3\xa9");
    // The charset is also found without a space after the semicolon, in quotes and under the alias
    // latin1.
    EXPECT_EQ(body_text("caf\xe9", "text/plain;charset=\"latin1\""), "caf\xc3\xa9");
    // In UTF-8, e9 opens a three-byte sequence. Nothing follows it here, so it turns into one
    // replacement character.
    EXPECT_EQ(body_text("caf\xe9", "text/plain; charset=utf-8"), "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarnoki::parts::api
