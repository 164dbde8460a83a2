/*
 * Tests the three cloud calls of AgentApi (authorize, fetch the device's programs, report finished
 * relay changes) from request bytes to log records. Each test scripts an answer for a route, runs
 * the call through a fixture helper, then looks at the result, what the server received and what
 * was logged. Table-driven tests script the same route again for each row, and the log keeps
 * growing meanwhile, so they count records before the call. The closing tests check that tokens
 * and the agent secret stay out of the log and away from other origins.
 */
#include "api/agent_api.hpp"

#include "api/cloud_fixture.hpp"

#include <gmock/gmock.h>

namespace tarnoki::parts::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScriptedResponse;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The four values differ from one another, so a reader that swaps two fields is caught.
constexpr const char* kAuthorized =
    R"({"commandAndControlChannel":{"channel":"persistent://velkora/agents/cc-1","token":"cc-token"},)"
    R"("orvantaTunnel":{"consumerToken":"consumer-token","producerToken":"producer-token"}})";

// Each helper builds a new AgentApi from `context` inside the coroutine, so a change a test makes
// to `context` applies from the next call on.
class AgentApiTest : public testing::CloudFixture {
protected:
    // `deadline` goes to run_async and bounds the test run. The limit of the call itself is
    // context.authorize_timeout, which has to be the shorter one when a test wants to see it
    // expire.
    std::optional<AuthorizeResponse> authorize(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        return testing::run_async([this](auto ex) -> boost::asio::awaitable<std::optional<AuthorizeResponse>> {
            AgentApi api(ex, context);
            co_return co_await api.authorize();
        }, deadline);
    }
    std::optional<GetDeviceProgramsResponse> programs() {
        return testing::run_async([this](auto ex) -> boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> {
            AgentApi api(ex, context);
            co_return co_await api.get_device_programs();
        });
    }
    common::Result<void> notify() {
        return testing::run_async([this](auto ex) -> boost::asio::awaitable<common::Result<void>> {
            AgentApi api(ex, context);
            co_return co_await api.notify_relay_changes_completed();
        });
    }
    // Spells out the body as text with its members in alphabetical order. dump() adds the quotes
    // and escapes the line feeds of the two facts, so an empty fact becomes "" and is not left
    // out. Version and architecture are literals: if the agent sends other values, this text must
    // change with them.
    std::string expected_authorize_body(std::string_view device_info, std::string_view kernel_config) const {
        return std::string(R"({"agentId":"agent-1","agentSecret":"s3cr3t-value","agentVersion":"1.0.23",)") +
               R"("architecture":"armv7","deviceInfo":)" + nlohmann::json(device_info).dump() +
               R"(,"kernelConfig":)" + nlohmann::json(kernel_config).dump() + R"(,"machineId":")" + machine_id() +
               R"(","operatingSystem":"linux"})";
    }
};

TEST_F(AgentApiTest, AuthorizeSendsTheDeviceFactsAndReadsTheCredentials) {
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.status = 200, .body = kAuthorized});
    const auto answer = authorize();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->commandAndControlChannel.channel, "persistent://velkora/agents/cc-1");
    EXPECT_EQ(answer->commandAndControlChannel.token, "cc-token");
    EXPECT_EQ(answer->orvantaTunnel.consumerToken, "consumer-token");
    EXPECT_EQ(answer->orvantaTunnel.producerToken, "producer-token");
    EXPECT_THAT(log.records(), IsEmpty());

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/agent/authenticate");
    EXPECT_EQ(request.body, expected_authorize_body(kDeviceInfo, kKernelConfig));
    const auto port = std::to_string(cloud.port());
    // The whole list is compared, order included, so an additional header fails the test. There is
    // no Agent-Id or Agent-Secret here: authorization carries the credentials in its body.
    EXPECT_EQ(request.headers, (Headers{{"Host", "localhost:" + port},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"},
                                        {"Content-Length", std::to_string(request.body.size())}}));
}

TEST_F(AgentApiTest, AuthorizeWithoutKernelFacts) {
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.status = 200, .body = kAuthorized});
    std::filesystem::remove(files / "boot/config-6.1.21-v7+");
    ASSERT_TRUE(authorize());
    EXPECT_EQ(cloud.requests().back().body, expected_authorize_body(kDeviceInfo, ""));
    EXPECT_THAT(log.records(), ElementsAre("DEBUG: Kernel config not found"));

    stand_ins.only_these();
    std::filesystem::remove(stand_ins.dir() / "uname");
    ASSERT_TRUE(authorize());
    EXPECT_EQ(cloud.requests().back().body, expected_authorize_body("", ""));
    // Only the last record is compared, as the log still holds the one from the first half.
    EXPECT_EQ(log.records().back(), "DEBUG: Error fetching uname info: No such file or directory (os error 2)");
}

TEST_F(AgentApiTest, AuthorizeOutcomes) {
    const std::string decoding = "DEBUG: Error: error decoding response body: ";
    // A missing or repeated member and a wrong type each reject the whole answer, while unknown
    // members are ignored. A 401 is read for its message, and if that cannot be parsed the
    // decoding error is logged instead.
    const struct {
        const char* name;
        ScriptedResponse response;
        bool authorized;
        std::string logged;  // the one record expected, empty for none
    } cases[] = {
        {"extra members", {.status = 200, .body = R"({"extra":[1,2],"commandAndControlChannel":{"channel":"c","token":"t","x":null},"orvantaTunnel":{"consumerToken":"a","producerToken":"b"}})"}, true, ""},
        {"no tunnel", {.status = 200, .body = R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"}, false,
         decoding + "missing field `orvantaTunnel`"},
        {"member twice", {.status = 200, .body = R"({"commandAndControlChannel":{"channel":"c","token":"t","token":"u"},"orvantaTunnel":{"consumerToken":"a","producerToken":"b"}})"}, false,
         decoding + "duplicate field `token`"},
        {"wrong type", {.status = 200, .body = R"({"commandAndControlChannel":{"channel":1,"token":"t"},"orvantaTunnel":{"consumerToken":"a","producerToken":"b"}})"}, false,
         decoding},
        {"not json", {.status = 200, .body = "<html>"}, false, decoding},
        {"refused", {.status = 401, .body = R"({"message":"Agent credentials are not valid"})"}, false,
         "DEBUG: Error: Agent credentials are not valid"},
        {"refused unreadably", {.status = 401, .body = "nope"}, false, decoding},
        {"server error", {.status = 500, .body = "boom"}, false, ""},
        {"created", {.status = 201, .body = kAuthorized}, false, ""},
        {"no answer", {.action = ScriptedResponse::Action::Close}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.on("POST", "/agent/authenticate", c.response);
        // The log spans all rows; the count taken here lets records_since() pick out what this row
        // added.
        const auto before = log.records().size();
        EXPECT_EQ(authorize().has_value(), c.authorized);
        const auto added = log.records_since(before);
        // Must come before the check for an empty `logged`: these two rows leave it empty too,
        // because their record ends in the server's base URL, known only at run time.
        if (c.response.status == 500 || c.response.status == 201) {
            EXPECT_THAT(added, ElementsAre("DEBUG: Error: " + std::to_string(c.response.status) +
                                           ", PLQ-E10002 - Unhandled/unknown authentication error.. Dest: " +
                                           cloud.base_url()));
        } else if (c.logged.empty()) {
            EXPECT_THAT(added, IsEmpty());
        } else {
            ASSERT_EQ(added.size(), 1u);
            // A prefix match. Rows that give just `decoding` leave the parser's own wording open,
            // while "no tunnel" and "member twice" also pin the field that is named.
            EXPECT_TRUE(added[0].starts_with(c.logged)) << added[0];
        }
    }
}

TEST_F(AgentApiTest, AuthorizeGivesUpAtItsTimeLimitSilently) {
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    // The limit is taken from the context, so 300 ms keeps the test quick and well inside the 30
    // seconds allowed to the run.
    context.authorize_timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(authorize());
    EXPECT_THAT(log.records(), IsEmpty());
}

// The built-in limit itself; slow, so left out of the default run (--gtest_also_run_disabled_tests runs it).
TEST_F(AgentApiTest, DISABLED_AuthorizeGivesUpAfterThirtySeconds) {
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    // Guards the premise: with another default, the time measured below would prove nothing.
    ASSERT_EQ(context.authorize_timeout, std::chrono::seconds(30));
    const auto started = std::chrono::steady_clock::now();
    // The run gets 60 seconds so that the limit of 30 expires first.
    EXPECT_FALSE(authorize(std::chrono::seconds(60)));
    // Only a lower bound, since a busy machine may take longer. The steady clock is not affected
    // by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(AgentApiTest, DeviceProgramsRequestCarriesTheCredentials) {
    // The second program has no hardRealtime and one unknown member: the first reads as false, the
    // second is ignored.
    cloud.on("GET", "/agent/authenticated/programs",
             ScriptedResponse{.status = 200,
                              .body = R"({"programs":[{"id":"p-1","name":"Pump","hardRealtime":true},)"
                                      R"({"id":"p-2","name":"Logger","extra":{}}]})"});
    const auto answer = programs();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->programs.size(), 2u);
    EXPECT_EQ(answer->programs[0].id, "p-1");
    EXPECT_EQ(answer->programs[0].name, "Pump");
    EXPECT_TRUE(answer->programs[0].hardRealtime);
    EXPECT_EQ(answer->programs[1].id, "p-2");
    EXPECT_FALSE(answer->programs[1].hardRealtime);

    const auto request = cloud.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/agent/authenticated/programs");
    EXPECT_EQ(request.body, "");
    // Unlike authorization, this call puts the credentials in headers. There is no Content-Length,
    // as the GET has no body.
    EXPECT_EQ(request.headers, (Headers{{"Host", "localhost:" + std::to_string(cloud.port())},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"},
                                        {"Agent-Id", kAgentId},
                                        {"Agent-Secret", kAgentSecret}}));
}

TEST_F(AgentApiTest, DeviceProgramsOutcomes) {
    const std::string unknown = "ERROR: Error: PLQ-E10002 - Unhandled/unknown authentication error.";
    const std::string decoding = "ERROR: Error: error decoding response body: ";
    // `programs` tells an empty list (0, a success) from no answer at all (nullopt). hardRealtime
    // may be absent, as the previous test shows, but a null or a text in its place rejects the
    // whole list.
    const struct {
        const char* name;
        ScriptedResponse response;
        std::optional<std::size_t> programs;
        std::string logged;  // prefix of the one record, empty for none
    } cases[] = {
        {"empty list", {.status = 200, .body = R"({"programs":[]})"}, 0, ""},
        {"hardRealtime null", {.status = 200, .body = R"({"programs":[{"id":"a","name":"A","hardRealtime":null}]})"},
         std::nullopt, decoding},
        {"hardRealtime text", {.status = 200, .body = R"({"programs":[{"id":"a","name":"A","hardRealtime":"yes"}]})"},
         std::nullopt, decoding},
        {"no name", {.status = 200, .body = R"({"programs":[{"id":"a"}]})"}, std::nullopt, decoding + "missing field `name`"},
        {"programs twice", {.status = 200, .body = R"({"programs":[],"programs":[]})"}, std::nullopt, decoding},
        {"no content", {.status = 204}, std::nullopt, unknown},
        {"refused", {.status = 401, .body = R"({"message":"Unknown agent"})"}, std::nullopt, "ERROR: Error: Unknown agent"},
        {"refused unreadably", {.status = 401, .body = "{"}, std::nullopt, decoding},
        {"server error", {.status = 503}, std::nullopt, unknown},
        {"no answer", {.action = ScriptedResponse::Action::Close}, std::nullopt, unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.on("GET", "/agent/authenticated/programs", c.response);
        const auto before = log.records().size();
        const auto answer = programs();
        EXPECT_EQ(answer.has_value(), c.programs.has_value());
        // A mismatch between the two has been reported above; this check only keeps an empty
        // optional from being dereferenced.
        if (answer && c.programs) {
            EXPECT_EQ(answer->programs.size(), *c.programs);
        }
        const auto added = log.records_since(before);
        if (c.logged.empty()) {
            EXPECT_THAT(added, IsEmpty());
        } else {
            // ASSERT, not EXPECT: with no record, added[0] would be out of range.
            ASSERT_EQ(added.size(), 1u);
            EXPECT_TRUE(added[0].starts_with(c.logged)) << added[0];
            // Here the record must match in full, with no status or destination after it as
            // authorize() has. The "no answer" row expects this record too, whereas authorize()
            // stays silent in that case.
            if (c.logged == unknown) {
                EXPECT_EQ(added[0], unknown);
            }
        }
    }
}

TEST_F(AgentApiTest, RelayChangeNotice) {
    const std::string path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
    cloud.on("POST", path, ScriptedResponse{.status = 200});
    EXPECT_TRUE(notify());
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: Informed cloud that the latest relay configuration requests have been met."));
    const auto request = cloud.requests_to(path).at(0);
    EXPECT_EQ(request.body, "");
    // A POST with nothing to send still states its length.
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_EQ(request.header("Agent-Secret"), kAgentSecret);

    cloud.on("POST", path, ScriptedResponse{.status = 201});
    // A refusal is told twice: the caller gets an error about the relay notice, and the log gets
    // the general PLQ-E10002 text. Again 201 is not accepted.
    auto refused = notify();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not notify API of completion of relay changes");
    EXPECT_EQ(log.records().back(), "ERROR: PLQ-E10002 - Unhandled/unknown authentication error.");

    const auto logged = log.records().size();
    cloud.on("POST", path, ScriptedResponse{.action = ScriptedResponse::Action::Close});
    auto unanswered = notify();
    ASSERT_FALSE(unanswered);
    // The transport error names the full URL. Its other words depend on how the connection broke,
    // so only that part is looked for.
    EXPECT_NE(unanswered.error().message.find(cloud.base_url() + path), std::string::npos) << unanswered.error().message;
    EXPECT_EQ(log.records().size(), logged);
}

TEST_F(AgentApiTest, AnUndecodableAnswerNeverQuotesItsToken) {
    // The parser stops inside the token in both; its reason must not carry what it read there.
    constexpr std::string_view head = "tok-4f9a2c71d", tail = "e71b08";
    // `before` and `after` complete the JSON around the token. The first row leaves `after` out,
    // so the input ends inside the string; the other two put a raw control character there, which
    // JSON forbids.
    const std::string before = R"({"commandAndControlChannel":{"channel":"c","token":")";
    const std::string after = R"("},"orvantaTunnel":{"consumerToken":"a","producerToken":"b"}})";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"token cut short", before + std::string(head)},
        {"raw control character in the token", before + std::string(head) + "\x01" + std::string(tail) + after},
        {"raw line feed in the token", before + std::string(head) + "\n" + std::string(tail) + after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each row starts empty, so exactly one record can be demanded. It is opened
        // at Debug because authorize() reports decoding errors at that level.
        LogCapture debug_log(log::Level::Debug);
        cloud.on("POST", "/agent/authenticate", ScriptedResponse{.status = 200, .body = c.body});
        EXPECT_FALSE(authorize());
        const auto records = debug_log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].starts_with("DEBUG: Error: error decoding response body: invalid JSON: ")) << records[0];
        for (const auto& record : records) {
            // Searching for the first six characters, "tok-4f", also catches a reason that quotes
            // only the start of the token.
            EXPECT_EQ(record.find(head.substr(0, 6)), std::string::npos) << record;
            EXPECT_EQ(record.find(tail), std::string::npos) << record;
        }
    }
}

TEST_F(AgentApiTest, TheAuthorizationBodyNeverFollowsARedirectToAnotherOrigin) {
    // Both servers use certificates of one CA that the client trusts, so a request missing from
    // `elsewhere` is due to the redirect rule and not to a failed handshake. `ca` is declared
    // first because the servers keep a pointer to it and must be destroyed before it.
    testing::TestCa ca;
    testing::FakeCloud home{{.ca = &ca}};
    testing::FakeCloud elsewhere{{.ca = &ca}};
    context.api_base_url = home.base_url();
    context.client.extra_ca_file = ca.ca_file();
    // 307 and 308 ask for the same POST again, body included, so they must not be followed to the
    // other origin. 302 and 303 are followed as a GET without the body, so one request arrives for
    // each.
    const struct {
        unsigned status;
        std::size_t arriving;  // requests that reach the other origin
    } cases[] = {{307, 0}, {308, 0}, {302, 1}, {303, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        home.on("POST", "/agent/authenticate",
                ScriptedResponse{.status = c.status, .headers = {{"Location", elsewhere.url("/agent/authenticate")}}});
        // Scripted for POST only. If the body were sent on, authorize() would receive valid
        // credentials and the EXPECT_FALSE below would fail.
        elsewhere.on("POST", "/agent/authenticate", ScriptedResponse{.status = 200, .body = kAuthorized});
        const auto sent_before = elsewhere.requests().size();
        EXPECT_FALSE(authorize());
        EXPECT_EQ(elsewhere.requests().size(), sent_before + c.arriving);
    }
    ASSERT_FALSE(home.requests().empty());
    // The counter-check: the secret does go to the home server, so the searches below look for
    // something that was really sent.
    EXPECT_NE(home.requests()[0].body.find(kAgentSecret), std::string::npos);
    for (const auto& request : elsewhere.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body.find(kAgentSecret), std::string::npos);
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(kAgentSecret), std::string::npos);
    }
}

TEST_F(AgentApiTest, SecretsNeverReachTheLog) {
    // Status 500 makes both calls write a record, DEBUG from authorize() and ERROR from
    // programs(), so the loop has something to search.
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.status = 500});
    cloud.on("GET", "/agent/authenticated/programs", ScriptedResponse{.status = 500});
    authorize();
    programs();
    for (const auto& record : log.records()) EXPECT_EQ(record.find(kAgentSecret), std::string::npos) << record;
}

}  // namespace
}  // namespace tarnoki::parts::api
