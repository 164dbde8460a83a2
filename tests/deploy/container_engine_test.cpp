// Container creation and start against the real engine (through the recording proxy) and the fake cloud.

#include "deploy/container.hpp"

#include "api/cloud_fixture.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/fake_pulsar.hpp"

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "logs/send_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::container {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::docker::DockerClient;
using nlohmann::json;
using tarnoki::testing::ScriptedResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";

// SetUp starts the engine proxy, scripts the cloud's replies and fills in a manifest; deploy() or
// marker_scenario() then runs the operation under test. It returns no verdict to the tests, so
// they judge it by the requests recorded at the proxy and the cloud, the log, and the state of the
// container in the engine.
class ContainerEngineTest : public tarnoki::testing::CloudFixture, protected tarnoki::testing::DockerEngineFixture {
protected:
    ContainerEngineTest() : DockerEngineFixture("vk-container-test") {}

    void SetUp() override {
        // A fatal assertion inside start_engine returns only from that function. The wrapper makes
        // SetUp stop too, so the lines below do not run without an engine.
        ASSERT_NO_FATAL_FAILURE(start_engine(files / "proxy.sock"));
        for (const char* path : {kAddLog, kFailed, kCompleted}) cloud.on("POST", path, ScriptedResponse{.status = 200});

        // The program id doubles as the container name, which ties the manifest to the name this
        // fixture supplies.
        manifest.program.id = name();
        // Takes what follows the last dash of the id, so an id ending in "-7" gives "build-7".
        // Without a dash, rfind returns npos, adding 1 wraps to 0, and the whole id is used.
        manifest.buildId = "build-" + manifest.program.id.substr(manifest.program.id.rfind('-') + 1);
        manifest.deviceName = "board";
        manifest.program.name = "Counter";
        manifest.program.imageName = "counter";
    }

    // Runs after failed tests as well, so their containers do not stay behind in the engine.
    void TearDown() override { remove_containers(); }

    // Runs the whole operation with the image and command given.
    void deploy(std::optional<std::vector<std::string>> cmd, std::optional<std::vector<std::string>> binds) {
        ContainerStartContext start_context{context, 50ms};
        const bool done = tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) -> asio::awaitable<bool> {
                // Built inside the coroutine because the client needs its executor. It connects to
                // the proxy's socket, which is how the requests come to be recorded.
                docker::DockerManager manager(DockerClient(executor, proxy->socket_path()));
                co_await create_and_start_container(manager, manifest, env.image, cmd, build_host_config(binds),
                                                    build_container_labels(manifest),
                                                    cc::program_logs::make_program_log_sink(channels), refresh,
                                                    start_context);
                co_return true;
            },
            120s);
        // True only says that the coroutine ran to its end within the limit. A deployment that was
        // refused also gets here, and the tests for failures rely on that.
        ASSERT_TRUE(done);
    }

    // Joins type and message in the order received, for example "info: [Agent] Done.", so a single
    // comparison checks both.
    std::vector<std::string> build_log_messages() const {
        std::vector<std::string> out;
        for (const auto& request : cloud.requests_to(kAddLog)) {
            const auto body = json::parse(request.body);
            out.push_back(body.at("buildLogType").get<std::string>() + ": " + body.at("message").get<std::string>());
        }
        return out;
    }

    // Drops the records about informing the cloud, which lets tests count and index the
    // container's own lines.
    std::vector<std::string> container_lines() const {
        std::vector<std::string> out;
        for (const auto& record : log.records()) {
            if (record.find("Informed cloud") == std::string::npos) out.push_back(record);
        }
        return out;
    }

    // Connects the program's channel, deploys, waits for the marker to arrive, then closes the channel.
    asio::awaitable<bool> marker_scenario(asio::any_io_executor executor, tarnoki::testing::FakePulsar& pulsar,
                                          std::string channel, std::string url, common::ws::ConnectOptions options) {
        auto connection = co_await common::ws::connect(executor, url, options);
        // Returning false here surfaces as a failed assertion on the result of run_async in the
        // test.
        if (!connection) co_return false;
        // The guard from try_lock is a temporary that is released at the end of this statement.
        // Only the handle to the socket map is kept, so the deployment can lock the channel
        // manager itself.
        auto map = channels->try_lock().value()->sockets;
        {
            // This lock ends with the enclosing block. Holding it through the deployment would
            // keep others from using the sockets, including whoever sends the marker.
            auto sockets = co_await map->lock();
            (*sockets)[channel] = std::make_shared<common::Locked<channel_manager::sockets::Socket>>(
                channel_manager::sockets::Socket{std::move(*connection), manifest.program.id, 0});
        }
        docker::DockerManager manager(DockerClient(executor, proxy->socket_path()));
        const ContainerStartContext start_context{context, 50ms};
        std::optional<std::vector<std::string>> cmd = std::vector<std::string>{"run-forever"};
        co_await create_and_start_container(manager, manifest, env.image, std::move(cmd),
                                            build_host_config(std::nullopt), build_container_labels(manifest),
                                            cc::program_logs::make_program_log_sink(channels), refresh,
                                            start_context);
        // The marker task runs on its own: give it time, then close the channel so the loop can end.
        asio::steady_timer wait(executor);
        // Polls up to 200 times at 50 ms, about 10 seconds, and stops early once a text has
        // arrived. If none does, the loop just ends and the caller's check on the number of frames
        // fails.
        for (int i = 0; i < 200; ++i) {
            // A zero timeout makes this a look without waiting. Blocking here would hold up the
            // executor that the marker task may need in order to send.
            const auto id = pulsar.wait_for_connection("/" + channel, 0ms);
            if (id && !pulsar.received_texts(*id).empty()) break;
            wait.expires_after(50ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        auto sockets = co_await map->lock();
        sockets->clear();
        co_return true;
    }

    // Reads the flag without waiting for its lock, so it is meant for use after the operation has
    // finished.
    cc::RefreshProgramLogs flag() const { return *refresh->try_lock().value(); }

    manifest::DeploymentManifest manifest;
    // Holds no socket at first. marker_scenario is what adds one, so after a plain deploy() there
    // is no channel for the marker to go to.
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    cc::SharedRefreshProgramLogs refresh = cc::make_refresh_program_logs();
};

TEST_F(ContainerEngineTest, CreatesAndStartsTheProgramWithItsConventions) {
    // The empty value is deliberate: the variable must reach the container as "EMPTY=" and not be
    // dropped.
    manifest.program.environmentVariables = {{"EMPTY", ""}, {"MODE", "demo"}};
    manifest.accessibility.isVisibleOnDeviceAppScreen = true;
    manifest.accessibility.deviceScreenAppUrl = "http://localhost:8080/";
    const std::string bind = files.path().string() + ":/usr/src/app";
    *refresh->try_lock().value() = cc::RefreshProgramLogs::Current;

    deploy(std::vector<std::string>{"run-forever"}, std::vector<std::string>{bind});

    const auto creates = proxy->requests();
    std::vector<tarnoki::testing::RecordedDockerRequest> create_requests;
    for (const auto& r : creates) {
        // The proxy records other calls too, such as the start, so the creates are picked out by
        // path. Exactly one is expected, which rules out a retry.
        if (r.target.starts_with("/v1.43/containers/create")) create_requests.push_back(r);
    }
    ASSERT_EQ(create_requests.size(), 1u);
    EXPECT_EQ(create_requests[0].target, "/v1.43/containers/create?name=" + manifest.program.id);
    // Compared as text, so the order of the keys counts as well as their values. The manifest sets
    // no icon, which gives the label "none", and each variable becomes one NAME=value string.
    EXPECT_EQ(create_requests[0].body,
              R"({"Image":")" + env.image + R"(","Env":["EMPTY=","MODE=demo"],"Cmd":["run-forever"],)"
              R"("Labels":{"plq.app.appIcon":"none","plq.app.appName":"Counter",)"
              R"("plq.app.appUrl":"http://localhost:8080/","plq.app.isVisible":"true"},)"
              R"("HostConfig":{"Binds":[")" + bind + R"("],"NetworkMode":"host",)"
              R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");

    // The second half of the check asks the engine what it made of the request, through an inspect
    // of the real container.
    const auto details = docker([&](DockerClient& c) { return c.inspect_container(manifest.program.id); });
    ASSERT_TRUE(details) << details.error().display();
    // The engine reports container names with a leading slash, which the create request does not
    // have.
    EXPECT_EQ(details->name, "/" + manifest.program.id);
    EXPECT_EQ(details->status, "running");
    EXPECT_EQ(details->labels.at("plq.app.isVisible"), "true");
    EXPECT_EQ(details->labels.at("plq.app.appIcon"), "none");
    EXPECT_THAT(details->env, Contains("EMPTY="));
    EXPECT_THAT(details->env, Contains("MODE=demo"));
    EXPECT_EQ(details->cmd, std::vector<std::string>{"run-forever"});
    EXPECT_EQ(details->binds, std::vector<std::string>{bind});
    EXPECT_EQ(details->network_mode, "host");
    EXPECT_EQ(details->restart_policy, (common::docker::RestartPolicy{"always", 0}));

    // ElementsAre demands exactly these messages in this order, and the id must be the one the
    // engine assigned, not the program id.
    EXPECT_THAT(build_log_messages(), ElementsAre("info: [Agent] Starting container " + details->id + " on device.",
                                                  "info: [Agent] Done."));
    ASSERT_EQ(cloud.requests_to(kCompleted).size(), 1u);
    EXPECT_EQ(cloud.requests_to(kCompleted)[0].body, R"({"buildId":")" + manifest.buildId + R"("})");
    EXPECT_THAT(cloud.requests_to(kFailed), IsEmpty());
    // The flag was Current before the deployment. A successful start changes it to Requested,
    // while the two refusal tests below expect it to stay as it was.
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Requested);
    // No log channel for the program: the marker is silently not sent.
    EXPECT_THAT(container_lines(),
                ElementsAre("INFO: Applying 2 runtime environment variable(s) for program " + manifest.program.id + ".",
                            "INFO: Container started successfully."));
}

TEST_F(ContainerEngineTest, WithoutVariablesOrCommandTheKeysAreLeftOut) {
    deploy(std::nullopt, std::nullopt);
    for (const auto& r : proxy->requests()) {
        if (!r.target.starts_with("/v1.43/containers/create")) continue;
        // Parsed here instead of compared as text, because the point is that the keys are absent,
        // not that they hold null or an empty list.
        const auto body = json::parse(r.body);
        EXPECT_FALSE(body.contains("Env"));
        EXPECT_FALSE(body.contains("Cmd"));
        EXPECT_FALSE(body.at("HostConfig").contains("Binds"));
    }
    // The line is logged even when there is nothing to apply, with a count of 0.
    EXPECT_THAT(container_lines(), Contains("INFO: Applying 0 runtime environment variable(s) for program " +
                                            manifest.program.id + "."));
}

TEST_F(ContainerEngineTest, RefusedCreateLeavesTheOldContainerAndTellsTheCloud) {
    // Takes the container name in advance, so the create in deploy() meets a conflict, which the
    // engine answers with 409. This container runs a different command from the one deployed
    // below, so the check at the end can tell which of the two holds the name.
    const json existing = {{"Image", env.image}, {"Cmd", {"run-forever"}}};
    ASSERT_TRUE(docker([&](DockerClient& c) { return c.create_container(manifest.program.id, existing.dump()); }));
    *refresh->try_lock().value() = cc::RefreshProgramLogs::Current;

    deploy(std::vector<std::string>{"other"}, std::nullopt);

    const auto lines = container_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("ERROR: Failed to create container: "));
    EXPECT_THAT(lines[1], HasSubstr("409"));
    // The error is the only build message. The one about starting the container is not sent, since
    // there is no new container to name.
    EXPECT_THAT(build_log_messages(), ElementsAre("error: [Agent] Deployment failed. Could not create container."));
    EXPECT_EQ(cloud.requests_to(kFailed).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kCompleted), IsEmpty());
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Current);
    const auto details = docker([&](DockerClient& c) { return c.inspect_container(manifest.program.id); });
    ASSERT_TRUE(details);
    EXPECT_EQ(details->cmd, std::vector<std::string>{"run-forever"});
    // The status "created" shows that the old container was neither replaced nor started by the
    // failed attempt.
    EXPECT_EQ(details->status, "created");
}

TEST_F(ContainerEngineTest, RefusedStartLeavesTheCreatedContainerAndTellsTheCloud) {
    *refresh->try_lock().value() = cc::RefreshProgramLogs::Current;
    // The engine accepts a command that does not exist in the image when creating the container
    // and fails only when starting it, which separates this case from the refused create.
    deploy(std::vector<std::string>{"/no/such/program"}, std::nullopt);

    const auto lines = container_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("ERROR: Failed to start container: "));
    const auto messages = build_log_messages();
    ASSERT_EQ(messages.size(), 2u);
    // The starting message goes out before the engine is asked to start, so it precedes the error
    // even though the program never ran.
    EXPECT_THAT(messages[0], HasSubstr("info: [Agent] Starting container "));
    EXPECT_EQ(messages[1], "error: [Agent] Deployment failed. Could not start container.");
    EXPECT_THAT(cloud.requests_to(kCompleted), IsEmpty());
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Current);
    const auto details = docker([&](DockerClient& c) { return c.inspect_container(manifest.program.id); });
    ASSERT_TRUE(details);
    // The container is still there to be inspected, as the failed start does not remove it. Its
    // exact status is left open.
    EXPECT_NE(details->status, "running");
}

TEST_F(ContainerEngineTest, MarkerLineGoesToTheProgramsLogChannel) {
    tarnoki::testing::FakePulsar pulsar;
    const std::string channel = "program-log-channel-" + manifest.program.id;
    common::ws::ConnectOptions options;
    options.extra_ca_file = pulsar.ca_file();
    const std::string url = pulsar.base_url() + "/" + channel;
    const auto started = std::chrono::system_clock::now();

    // This lambda is not a coroutine itself. marker_scenario takes the channel, URL and options by
    // value, so they live in its own frame; only pulsar is passed by reference, and it outlives
    // the run.
    auto scenario = [this, &pulsar, &channel, &url, &options](asio::any_io_executor executor) {
        return marker_scenario(executor, pulsar, channel, url, options);
    };
    const bool done = tarnoki::testing::run_async(scenario, 120s);
    ASSERT_TRUE(done);

    const auto connections = pulsar.connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto frames = pulsar.received_texts(connections[0].id);
    // A single frame means the marker was sent once and nothing else went over the channel.
    ASSERT_EQ(frames.size(), 1u);
    // There are two layers of JSON: the frame's payload is base64 text, and decoding it gives a
    // second object with the log line and its time.
    const auto inner = json::parse(common::base64_decode(json::parse(frames[0]).at("payload").get<std::string>()).value());
    EXPECT_EQ(inner.at("body"), "########### Deployment ID " + manifest.buildId + " Deployed #############");
    // createdAt counts nanoseconds since the epoch. The cast brings it to the resolution of
    // system_clock, which may be coarser, so that it can be compared with the times taken here.
    const auto created = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(inner.at("createdAt").get<std::int64_t>())));
    // The time must fall between the start of the test and now, with a second of slack at each
    // end.
    EXPECT_GE(created, started - 1s);
    EXPECT_LE(created, std::chrono::system_clock::now() + 1s);
    // The deployment still finishes with its usual last message when a marker is sent.
    EXPECT_EQ(build_log_messages().back(), "info: [Agent] Done.");
}

}  // namespace
}  // namespace tarnoki::parts::deploy::container
