// Whole overview reports: real containers of the real engine, the program list and the report at the fake cloud.

#include "command/overview/engine_fixture.hpp"
#include "common/text_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnoki::parts::cc::program_state {
namespace {

using tarnoki::testing::ScriptedResponse;

// The report's own line when the program list could not be had. It follows the line in which the
// API client tells why.
constexpr const char* kNoRemoteState = "ERROR: Could not get remote state, so didn't check local program state.";

class OverviewEngineTest : public EngineFixture {};

// Covers the states running, exited, created and not-deployed in one report. The container names
// serve as program ids in the list, since that is what the match goes by.
TEST_F(OverviewEngineTest, ReportsTheContainerOfEachListedProgramInTheCloudsOrder) {
    const std::string running = name("running");
    const std::string exited = name("exited");
    const std::string fresh = name("created");
    const std::string missing = name("missing");
    make_container(running, {"run-forever"}, true);
    make_container(exited, {"exit-with", "3"}, true);
    // Created but not started, so the engine should report the state "created".
    make_container(fresh, {"run-forever"}, false);
    make_container(missing + "-other", {"run-forever"}, false);  // named after something else: not the program's
    make_container(name("unlisted"), {"run-forever"}, false);    // belongs to no program: not reported
    // The container needs a moment to run and exit; without the wait the report could still find
    // it running. The macro is needed because a fatal failure inside a helper returns from the
    // helper alone, and the test would go on.
    ASSERT_NO_FATAL_FAILURE(wait_for_state(exited, "exited"));
    const auto created = created_times();
    // Checked here because the at() calls below would throw for a missing name instead of giving a
    // clear failure.
    ASSERT_TRUE(created.contains(running) && created.contains(exited) && created.contains(fresh));

    serve_programs(common::format(
        R"({"programs":[{"id":"{}","name":"Exited one"},{"id":"{}","name":"Z\u00e4hler","hardRealtime":true},)"
        R"({"id":"{}","name":"Runner"},{"id":"{}","name":"Fresh"}]})",
        exited, missing, running, fresh));
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 200});
    // The engine was already asked for containers during the setup, so the test compares counts
    // before and after the report rather than a total.
    const std::size_t lists_before = container_lists();
    report();

    const auto reports = cloud.requests_to(kReportStatusPath);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reports[0].header("Accept"), "application/json");
    EXPECT_EQ(reports[0].header("Agent-Id"), kAgentId);
    EXPECT_EQ(reports[0].header("Agent-Secret"), kAgentSecret);
    // The creation times come from the engine, so the expected text is filled in with the values
    // read before the report. The missing program gets a fixed null.
    EXPECT_EQ(reports[0].body,
              common::format(R"({"programs":[{"id":"{}","name":"Exited one","state":"exited","createdAt":{}},)"
                             R"({"id":"{}","name":"Z)"
                             "\xc3\xa4"
                             R"(hler","state":"not-deployed","createdAt":null},)"
                             R"({"id":"{}","name":"Runner","state":"running","createdAt":{}},)"
                             R"({"id":"{}","name":"Fresh","state":"created","createdAt":{}}]})",
                             exited, created.at(exited), missing, running, created.at(running), fresh,
                             created.at(fresh)));

    // One container list, then the program list, then the report.
    const auto requests = cloud.requests();
    // Two requests in all: the GET of the program list and the POST checked above. A retry of
    // either would break this count.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kProgramsPath);
    EXPECT_EQ(requests[0].header("Agent-Id"), kAgentId);
    EXPECT_EQ(container_lists(), lists_before + 1);
    EXPECT_EQ(log.records(), Lines{});
}

// An empty list is a valid answer and not a failure: the report is still posted, with an empty
// array, and the running container is left out of it.
TEST_F(OverviewEngineTest, AnEmptyProgramListIsReportedAsSuch) {
    make_container(name("nobodys"), {"run-forever"}, true);
    serve_programs(R"({"programs":[]})");
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 200});
    report();

    const auto reports = cloud.requests_to(kReportStatusPath);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"programs":[]})");
    EXPECT_EQ(log.records(), Lines{});
}

// A 204 has no body, so the logged line ends right after the prefix and its space. One request and
// one line show that the refusal is neither repeated nor logged again further up.
TEST_F(OverviewEngineTest, ARefusedReportIsLoggedOnce) {
    const std::string program = name("refused");
    make_container(program, {"run-forever"}, false);
    serve_programs(common::format(R"({"programs":[{"id":"{}","name":"P"}]})", program));
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 204});
    report();

    EXPECT_EQ(cloud.requests_to(kReportStatusPath).size(), 1u);
    EXPECT_EQ(log.records(), Lines{"ERROR: PLQ-E10011 - Cannot notify the server of the local system state.. "});
}

// A way in which the program list can fail to arrive, with the start of the line that the API
// client logs for it.
struct MissingList {
    const char* what;
    std::optional<ScriptedResponse> answer;  // none: not scripted, so the fake cloud answers 404
    std::string api_line_prefix;             // what the API client logs first
};

class MissingProgramList : public EngineFixture, public ::testing::WithParamInterface<MissingList> {};

// The report endpoint is scripted to accept, so a report sent by mistake would be answered
// normally and found by the check for an empty record.
TEST_P(MissingProgramList, SendsNothing) {
    make_container(name("listed"), {"run-forever"}, false);
    if (GetParam().answer) cloud.on("GET", kProgramsPath, *GetParam().answer);
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 200});
    report();

    EXPECT_TRUE(cloud.requests_to(kReportStatusPath).empty());
    // A lower bound, because a connection closed without an answer may lead to another attempt.
    EXPECT_GE(cloud.requests_to(kProgramsPath).size(), 1u);
    const Lines lines = log.records();
    // First the API client's reason, then the report's conclusion. The size is asserted before the
    // lines are indexed.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(GetParam().api_line_prefix, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], kNoRemoteState);
}

const std::string kUnknown = "ERROR: Error: PLQ-E10002 - Unhandled/unknown authentication error.";

// A 404, a 500 without a message and a closed connection all end in the same general line. A 200
// whose JSON lacks "programs" fails in decoding, and the 401 shows the message from its own body.
INSTANTIATE_TEST_SUITE_P(
    Answers, MissingProgramList,
    ::testing::Values(MissingList{"NotScripted", std::nullopt, kUnknown},
                      MissingList{"ServerError", ScriptedResponse{.status = 500, .body = "{}"}, kUnknown},
                      MissingList{"NoAnswer", ScriptedResponse{.action = ScriptedResponse::Action::Close}, kUnknown},
                      MissingList{"Undecodable", ScriptedResponse{.status = 200, .body = R"({"items":[]})"},
                                  "ERROR: Error: error decoding response body: "},
                      MissingList{"Refused", ScriptedResponse{.status = 401, .body = R"({"message":"who are you"})"},
                                  "ERROR: Error: who are you"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnoki::parts::cc::program_state
