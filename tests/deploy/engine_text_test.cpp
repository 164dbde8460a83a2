// The Docker Engine's own texts in the deployment's failure lines: whatever they hold, each stays one record.

#include "deploy/container.hpp"
#include "deploy/docker_manager.hpp"

#include "api/cloud_fixture.hpp"
#include "common/docker/scripted_engine.hpp"
#include "logs/send_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerManager;
using tarnoki::testing::http_answer;
using tarnoki::testing::ScriptedAnswer;
using tarnoki::testing::ScriptedEngine;
using tarnoki::testing::ScriptedResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";
// An engine message with a line break in the middle, followed by text shaped like the start of a
// log record. Written unchanged, its second half would read as a record of its own.
const std::string kEngineText = "no such image\r\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged";
// The same message as it must appear in the log: the break is now the four visible characters
// \r\n, so everything stays on one line.
const std::string kOneLine = "no such image\\r\\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged";

// Joins a scripted engine with the cloud fixture, so that container creation can run with its full
// deployment context and its log records can be read back.
class EngineTextTest : public tarnoki::testing::CloudFixture {
protected:
    EngineTextTest() {
        // Both paths answer 200, so a post to them during a failing create or start doesn't fail
        // in turn. An additional error record would upset the count at the end of the test.
        for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/failed"}) {
            cloud.on("POST", path, ScriptedResponse{.status = 200});
        }
        manifest.buildId = "build-1";
        manifest.program.id = "app";
        manifest.program.imageName = "team/app:1";
    }

    void answer(std::string status, std::string body) {
        engine.answer(ScriptedAnswer{.pieces = {http_answer(status, body, kJson)}});
    }
    // dump escapes the line break, which keeps the body valid JSON. Parsing it gives the client
    // the real break again, and that is the text the manager has to log.
    void refuse() { answer("500 Internal Server Error", nlohmann::json{{"message", kEngineText}}.dump()); }

    void run(const std::function<asio::awaitable<void>(DockerManager&)>& act) {
        // act yields nothing, so this coroutine returns true to give run_async a value. It also
        // keeps the manager alive until act is done.
        const bool done = tarnoki::testing::run_async([&](asio::any_io_executor executor) -> asio::awaitable<bool> {
            DockerManager manager(common::docker::DockerClient(executor, engine.socket_path()),
                                  {.removal_wait = 1ms, .programs_directory = files / "programs"});
            co_await act(manager);
            co_return true;
        });
        ASSERT_TRUE(done);
    }

    asio::awaitable<void> create_and_start(DockerManager& manager) {
        // A local of this coroutine, so it lives in the frame until the awaited call has finished.
        const container::ContainerStartContext start{context, 1ms};
        co_await container::create_and_start_container(manager, manifest, "team/app:1", std::nullopt,
                                                       container::build_host_config(std::nullopt),
                                                       container::build_container_labels(manifest),
                                                       cc::program_logs::make_program_log_sink(channels), refresh,
                                                       start);
    }

    std::vector<std::string> error_records() const {
        std::vector<std::string> errors;
        for (const auto& record : log.records()) {
            if (record.starts_with("ERROR: ")) errors.push_back(record);
        }
        return errors;
    }

    ScriptedEngine engine{files / "engine.sock"};
    manifest::DeploymentManifest manifest;
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    cc::SharedRefreshProgramLogs refresh = cc::make_refresh_program_logs();
};

TEST_F(EngineTextTest, AnEngineMessageWithLineBreaksStaysInsideItsRecord) {
    const std::string refused = "Docker responded with status code 500: " + kOneLine;
    // Each case pairs the engine's answers with the operation that uses them up. The number of
    // answers has to fit the number of requests, or leftovers would reach the next case.
    const struct {
        const char* name;
        std::function<void()> script;
        std::function<asio::awaitable<void>(DockerManager&)> act;
        std::string expected;
    } cases[] = {
        {"registry pull", [&] { refuse(); },
         [](DockerManager& m) -> asio::awaitable<void> {
             (void)co_await m.pull_image("team/app:1", "registry.example/", "user", "password");
         },
         "ERROR: Failed to pull image: team/app:1. Server responded with status code 500: " + kOneLine},
        {"anonymous pull", [&] { refuse(); },
         [](DockerManager& m) -> asio::awaitable<void> {
             (void)co_await m.pull_image_reference_unauthenticated("team/app:1");
         },
         "ERROR: Failed to pull image: team/app:1. Server responded with status code 500: " + kOneLine},
        {"container create", [&] { refuse(); },
         [this](DockerManager& m) { return create_and_start(m); }, "ERROR: Failed to create container: " + refused},
        {"container start",
         [&] {
             // The creation succeeds here, so the refusal meets the second request, the start.
             answer("201 Created", R"({"Id":"c0ffee","Warnings":[]})");
             refuse();
         },
         [this](DockerManager& m) { return create_and_start(m); }, "ERROR: Failed to start container: " + refused},
        {"start of an existing container",
         [&] {
             // The lookup must first find the container, and in a stopped state; otherwise no
             // start would be sent and the refusal would stay unused.
             answer("200 OK", R"([{"Id":"c0ffee","Names":["/app"],"State":"exited"}])");
             refuse();
         },
         [this](DockerManager& m) -> asio::awaitable<void> { (void)co_await m.start_container("app", refresh); },
         "ERROR: Failed to start container app: " + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases, so the position is noted to examine just the
        // records this case adds.
        const auto before = log.records().size();
        c.script();
        run(c.act);
        const auto added = log.records_since(before);
        // Contains compares whole records. The text may well occur inside the failure line, but
        // must not stand as a record of its own.
        EXPECT_THAT(added, Not(Contains("INFO: forged")));
        EXPECT_THAT(added, Contains(c.expected));
    }
    // One error record per case, five in all, so no failure is logged twice on its way through the
    // layers.
    EXPECT_EQ(error_records().size(), std::size(cases));
}

}  // namespace
}  // namespace tarnoki::parts::deploy
