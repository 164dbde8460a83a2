// Sending the overview to the fake cloud, and a report without a reachable Docker Engine.

#include "command/overview/overview_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::parts::cc::program_state {
namespace {

using tarnoki::testing::ScriptedResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One program with a container and one without, so a single push covers both a numeric and a null
// creation time. kOverviewJson is the exact text of this value; change the two together.
const ProgramOverviewResponse kOverview{{{"p1", "One", "running", 1700000000},
                                         {"p2", "Two", std::string(kNotDeployed), std::nullopt}}};
constexpr const char* kOverviewJson =
    R"({"programs":[{"id":"p1","name":"One","state":"running","createdAt":1700000000},)"
    R"({"id":"p2","name":"Two","state":"not-deployed","createdAt":null}]})";
// Ends in a space because the answer's body text is appended to it. When there is no text, the
// logged line ends with that space.
constexpr const char* kRefused = "ERROR: PLQ-E10011 - Cannot notify the server of the local system state.. ";

class PushTest : public OverviewFixture {
protected:
    // Sends kOverview straight to the cloud, with no engine and no program list involved. The
    // context and the overview are copied first because the call takes them by move, and kOverview
    // is shared by the tests.
    void push() {
        tarnoki::testing::run_async(
            [this](asio::any_io_executor) {
                api::CloudContext cloud_context = settings.cloud;
                ProgramOverviewResponse overview = kOverview;
                return to_the_end(push_local_programs_state_to_cloud(std::move(cloud_context), std::move(overview)));
            },
            std::chrono::seconds(60));
    }

    // Looks through the captured lines for the agent secret, which is sent as a header with the
    // push and must not reach the log.
    void expect_no_secret_logged() {
        for (const std::string& line : log.records()) EXPECT_EQ(line.find(kAgentSecret), std::string::npos) << line;
    }
};

TEST_F(PushTest, PostsTheOverviewWithTheJsonAndAgentHeaders) {
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 200});
    push();

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/agent/authenticated/programs/report-status");
    Headers sent;
    for (const auto& header : request.headers) {
        // Keeps these four headers in the order they arrived, duplicates included. The comparison
        // below therefore fails on a repeated or reordered header, while others, such as Host, are
        // left out.
        if (header.first == "Content-Type" || header.first == "Accept" || header.first == "Agent-Id" ||
            header.first == "Agent-Secret") {
            sent.push_back(header);
        }
    }
    EXPECT_EQ(sent, (Headers{{"Content-Type", "application/json"},
                             {"Accept", "application/json"},
                             {"Agent-Id", kAgentId},
                             {"Agent-Secret", kAgentSecret}}));
    EXPECT_EQ(request.body, kOverviewJson);
    EXPECT_EQ(log.records(), Lines{});
}

// A cloud answer that counts as a refusal, and the one log line it must lead to.
struct Refusal {
    const char* what;
    ScriptedResponse answer;
    std::string line;
};

class RefusedPush : public PushTest, public ::testing::WithParamInterface<Refusal> {};

// A refusal is an answer, so the push ends there with one request and one error line.
TEST_P(RefusedPush, LogsTheRefusalWithTheAnswersText) {
    cloud.on("POST", std::string(kReportStatusPath), GetParam().answer);
    push();
    EXPECT_EQ(cloud.requests_to(kReportStatusPath).size(), 1u);  // never retried
    EXPECT_EQ(log.records(), Lines{GetParam().line});
    expect_no_secret_logged();
}

// Even 201 and 204 are refusals here, whereas the 200 of the test above passes silently. The body
// text is turned into UTF-8 before it is logged: \xff is invalid and becomes U+FFFD
// (\xef\xbf\xbd), while \xe9 under the iso-8859-1 charset becomes \xc3\xa9.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedPush,
    ::testing::Values(
        Refusal{"NoContentIsNotSuccess", {.status = 204}, kRefused},
        Refusal{"CreatedIsNotSuccess", {.status = 201, .body = "made"}, std::string(kRefused) + "made"},
        Refusal{"ServerError", {.status = 500, .body = "database down"}, std::string(kRefused) + "database down"},
        Refusal{"BadUtf8Repaired", {.status = 400, .body = "bad \xff byte"},
                std::string(kRefused) + "bad \xef\xbf\xbd byte"},
        Refusal{"Latin1Charset",
                {.status = 403, .headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}}, .body = "caf\xe9"},
                std::string(kRefused) + "caf\xc3\xa9"},
        // The connection ends 5 bytes into a 5000-byte body: still a refusal, told without a text.
        Refusal{"BodyCutShort",
                {.status = 500, .headers = {{"Content-Length", "5000"}, {"Connection", "close"}}, .body = "datab"},
                kRefused}),
    [](const auto& info) { return std::string(info.param.what); });

// The cloud closes the connection without answering. Unlike a refusal this leaves no line in the
// log, which is captured at Info level. The request count is a lower bound, so a repeated attempt
// on a new connection is allowed.
TEST_F(PushTest, NoAnswerIsSilent) {
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.action = ScriptedResponse::Action::Close});
    push();
    EXPECT_GE(cloud.requests_to(kReportStatusPath).size(), 1u);
    EXPECT_EQ(log.records(), Lines{});
}

// Leaves docker_socket at the fixture's path, where nothing listens. The program list is scripted
// all the same, so an empty request record shows that the report stopped before asking for it.
TEST_F(OverviewFixture, AnUnreachableEngineEndsTheReportBeforeTheCloudIsAsked) {
    serve_programs(R"({"programs":[{"id":"p1","name":"One"}]})");
    report();

    EXPECT_TRUE(cloud.requests().empty());
    const Lines lines = log.records();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // rfind with position 0 can match just at the start, so this checks the prefix. The rest of
    // the line depends on the system's error text; the next check asks only that it names the
    // socket.
    EXPECT_EQ(lines[0].rfind("ERROR: Could not list the local containers: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("no-engine.sock"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_state
