// The grant request against the fake cloud: what goes out, and every kind of answer.

#include "logs/channel_manager/api.hpp"

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnoki::channel_manager::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using tarnoki::testing::ScriptedResponse;

constexpr const char* kPath = "/agent/authenticated/web-socket-channels";
// A well-formed grant. Other cases put it ahead of a second element, or send it slowly, so that a
// failure cannot be blamed on the grant itself.
constexpr const char* kGrant =
    R"({"url":"wss://ps.example/ws/v2/producer/t?token=x","channelName":"program-log-channel-p1",)"
    R"("channelType":{"type":"program-log-channel","programId":"p1"}})";

class ChannelApiTest : public ::testing::Test {
protected:
    // The file must exist before `fetch` reads it; the two values come back as the Agent-ID and
    // Agent-Secret headers.
    ChannelApiTest() { files.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n"); }

    // Each call reads the configuration anew, builds a new client and drives the coroutine to its
    // result, so a test can script another answer and fetch again. An empty optional means that
    // the request or the reading of its answer failed.
    std::optional<std::vector<ChannelGrant>> fetch(std::chrono::steady_clock::duration timeout = 30s) {
        ChannelApiOptions options;
        options.base_url = cloud.base_url();
        options.client.proxy = {};
        options.client.extra_ca_file = cloud.ca_file();
        options.timeout = timeout;
        const parts::config::AgentConfig config(files / "config/default.yml");
        return tarnoki::testing::run_async([&](asio::any_io_executor executor) {
            auto client = std::make_shared<ChannelApiClient>(executor, config, options);
            // The lambda captures nothing and takes the client as a parameter: parameters live in
            // the coroutine frame, while captures would go with the temporary lambda before the
            // coroutine has finished.
            return [](std::shared_ptr<ChannelApiProvider> provider)
                       -> asio::awaitable<std::optional<std::vector<ChannelGrant>>> {
                co_return co_await provider->get_channel_grants();
            }(client);
        });
    }

    // Declared first, so it is constructed before the directory and the cloud and destroyed after
    // them.
    tarnoki::testing::LogCapture log;
    tarnoki::testing::TempDir files;
    tarnoki::testing::FakeCloud cloud;
};

TEST_F(ChannelApiTest, RequestCarriesExactlyTheGrantHeaders) {
    cloud.on("GET", kPath, ScriptedResponse{.status = 200, .body = "[]"});
    ASSERT_TRUE(fetch().has_value());
    const auto requests = cloud.requests_to(kPath);
    ASSERT_THAT(requests, SizeIs(1));
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : requests[0].headers) {
        // Host depends on where the fake cloud listens, so it is left out of the comparison.
        if (header.first != "Host") own.push_back(header);
    }
    // The match is on count and order as well as content: an added header, such as a User-Agent,
    // fails the test.
    EXPECT_THAT(own, ElementsAre(std::pair<std::string, std::string>{"Accept", "application/json"},
                                 std::pair<std::string, std::string>{"Agent-ID", "agent-1"},
                                 std::pair<std::string, std::string>{"Agent-Secret", "s3cr3t"}));
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ChannelApiTest, SuccessfulAnswersGiveTheGrantsInOrder) {
    cloud.on("GET", kPath, ScriptedResponse{.status = 200, .body = "[]"});
    auto empty = fetch();
    // An empty array is a success without grants, which callers can tell from the empty optional
    // of a failure.
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(*empty, IsEmpty());

    // The unknown keys `extra` and `more` must be ignored, and the unfamiliar type must come
    // through as it stands rather than be refused here.
    const std::string second = R"({"url":"ws://h/2","channelName":"c2","extra":1,)"
                               R"("channelType":{"type":"other","programId":"p2","more":[1]}})";
    // Status 201 shows that success is not limited to 200.
    cloud.on("GET", kPath, ScriptedResponse{.status = 201, .body = std::string("[") + kGrant + "," + second + "]"});
    auto grants = fetch();
    ASSERT_TRUE(grants.has_value());
    ASSERT_THAT(*grants, SizeIs(2));
    EXPECT_EQ((*grants)[0].url, "wss://ps.example/ws/v2/producer/t?token=x");
    EXPECT_EQ((*grants)[0].channelName, "program-log-channel-p1");
    EXPECT_EQ((*grants)[0].type, "program-log-channel");
    EXPECT_EQ((*grants)[0].programId, "p1");
    EXPECT_EQ((*grants)[1].type, "other");
    EXPECT_EQ((*grants)[1].programId, "p2");
    // The capture spans both fetches, so neither may have logged a line.
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(ChannelApiTest, UnreadableAnswersFailWholeWithOneLine) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
    };
    // The first case opens with a valid grant, which must not be returned once the second proves
    // unreadable. The 204 has a success status, so it fails on its empty body and not as a
    // refusal.
    const std::vector<Case> cases = {
        {"missing programId", 200,
         std::string("[") + kGrant + R"(,{"url":"ws://h","channelName":"c","channelType":{"type":"t"}}])"},
        {"number programId", 200,
         R"([{"url":"ws://h","channelName":"c","channelType":{"type":"t","programId":7}}])"},
        {"duplicate key", 200,
         R"([{"url":"ws://h","url":"ws://i","channelName":"c","channelType":{"type":"t","programId":"p"}}])"},
        {"program id naming a path", 200,
         R"([{"url":"ws://h","channelName":"c","channelType":{"type":"t","programId":"../x"}}])"},
        {"not an array", 200, "{}"},
        {"no body", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case keeps the lines of earlier cases out of the count below.
        tarnoki::testing::LogCapture capture;
        cloud.on("GET", kPath, ScriptedResponse{.status = c.status, .body = c.body});
        EXPECT_FALSE(fetch().has_value());
        const auto records = capture.records();
        ASSERT_THAT(records, SizeIs(1));
        // Just the prefix is compared, as the detail after it differs from case to case.
        EXPECT_THAT(records[0], StartsWith("ERROR: Failed to deserialize response: "));
    }
}

TEST_F(ChannelApiTest, RefusalLogsStatusReasonAndBody) {
    // The byte 0xff cannot occur in UTF-8, so the record shows U+FFFD in its place, the bytes ef
    // bf bd.
    cloud.on("GET", kPath, ScriptedResponse{.status = 401, .body = "bad agent \xff"});
    EXPECT_FALSE(fetch().has_value());
    EXPECT_THAT(log.records(), ElementsAre("ERROR: Get channel grants API call failed with status 401 Unauthorized: "
                                           "Response body: bad agent \xef\xbf\xbd"));
}

// The body is read in the character set that its Content-Type names; bytes that do not decode are replaced.
TEST_F(ChannelApiTest, RefusalBodyIsReadInItsCharacterSet) {
    // In ISO-8859-1 the byte e9 is a whole character, logged as the UTF-8 pair c3 a9. In the UTF-8
    // case c3 opens a two-byte sequence that the end of the body cuts short, so it becomes one
    // U+FFFD; chunks of one byte make it arrive apart from the x.
    const struct {
        ScriptedResponse answer;
        std::string record;
    } cases[] = {
        {{.status = 500, .headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}}, .body = "caf\xe9"},
         "500 Internal Server Error: Response body: caf\xc3\xa9"},
        {{.status = 403, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "x\xc3", .chunked = true,
          .chunk_size = 1},
         "403 Forbidden: Response body: x\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        tarnoki::testing::LogCapture capture;
        cloud.on("GET", kPath, c.answer);
        EXPECT_FALSE(fetch().has_value());
        EXPECT_THAT(capture.records(),
                    ElementsAre("ERROR: Get channel grants API call failed with status " + c.record));
    }
}

TEST_F(ChannelApiTest, LimitCoversAStalledHeadAndATricklingBody) {
    // The stalled answer never completes its head. The second body has 154 bytes, so chunks of 8
    // make 20 pieces, and at 100 ms apart they need about two seconds. Each gap is far below the
    // one-second limit, so a timer restarted on each read would let this answer through; the limit
    // has to cover the whole exchange.
    const std::vector<ScriptedResponse> answers = {
        ScriptedResponse{.action = ScriptedResponse::Action::Stall},
        ScriptedResponse{.status = 200,
                         .body = std::string("[") + kGrant + "]",
                         .chunked = true,
                         .chunk_size = 8,
                         .chunk_delay = 100ms},
    };
    for (const auto& answer : answers) {
        tarnoki::testing::LogCapture capture;
        cloud.on("GET", kPath, answer);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetch(1s).has_value());
        // Loose enough for a slow machine, yet below the 30 seconds that `fetch` uses by default.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        const auto records = capture.records();
        ASSERT_THAT(records, SizeIs(1));
        // Running out of time counts as a failed send even when the 200 head has already arrived.
        EXPECT_THAT(records[0], StartsWith("ERROR: Failed to send request: "));
    }
}

}  // namespace
}  // namespace tarnoki::channel_manager::api
