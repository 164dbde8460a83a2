// "/apps" against the real Docker Engine of tests/env/with-docker-env.sh (behind the recording proxy, which speaks
// the engine's older API version): labelled, partly labelled, unlabelled and stopped containers, the device name,
// and the engine gone. Other tests share the engine, so only this test's own containers are looked at.

#include "web/web_server.hpp"

#include "support/background_runtime.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web/h2_client.hpp"
#include "web/serving.hpp"
#include "web/web_client.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using testing::Protocol;

class VisibleAppsEngineTest : public ::testing::Test, protected tarnoki::testing::DockerEngineFixture {
protected:
    VisibleAppsEngineTest() : DockerEngineFixture("vk-apps") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(dir.path() / "proxy.sock"));
        port = testing::serve(runtime, parts::cc::make_connection_mode(),
                              RouteSources{.apps = {.docker_socket = proxy->socket_path(),
                                                    .config_path = dir.path() / "default.yml"}});
        ASSERT_NE(port, 0);
    }

    void TearDown() override { remove_containers(); }

    // A container of this test's own with `labels`, started when asked; its name.
    std::string app_container(std::string_view role, const std::optional<json>& labels, bool start) {
        const std::string container = name(role);
        json config{{"Image", env.image}, {"Cmd", {"run-forever"}}};
        if (labels) config["Labels"] = *labels;
        const auto created =
            docker([&](common::docker::DockerClient& c) { return c.create_container(container, config.dump()); });
        EXPECT_TRUE(created) << created.error().display();
        if (start) {
            const auto started = docker([&](common::docker::DockerClient& c) { return c.start_container(container); });
            EXPECT_TRUE(started) << started.error().display();
        }
        return container;
    }

    std::string url(std::string_view path) const { return testing::local_url(port, path); }

    tarnoki::testing::LogCapture log;
    tarnoki::testing::TempDir dir;
    tarnoki::testing::BackgroundRuntime runtime{2};
    std::uint16_t port = 0;
};

TEST_F(VisibleAppsEngineTest, RunningContainersWithTheAppLabelsInTheEnginesOrder) {
    dir.write("default.yml", "agent_id: a\nagent_secret: s\ndevice_name: \"Board <7>\"\n");
    const std::string tag = std::to_string(::getpid());
    const json full{{"plq.app.appUrl", "newtab=1;http://" + tag + "-full/"},
                    {"plq.app.isVisible", "true"},
                    {"plq.app.appName", "Full \"app\"\n"},
                    {"plq.app.appIcon", "iVBORw0KGgo="}};
    const json required{{"plq.app.appUrl", "http://" + tag + "-required/"}, {"plq.app.isVisible", "True"}};
    const json url_only{{"plq.app.appUrl", "http://" + tag + "-url-only/"}, {"other\x01", "x"}};
    app_container("full", full, true);
    const std::string unlabelled = app_container("unlabelled", std::nullopt, true);
    const std::string empty = app_container("empty", json::object(), true);
    app_container("url-only", url_only, true);
    app_container("required", required, true);
    app_container("stopped", json{{"plq.app.appUrl", "http://" + tag + "-stopped/"}, {"plq.app.isVisible", "true"}},
                   false);

    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        SCOPED_TRACE(testing::name(protocol));
        const auto answer = testing::curl(protocol, {url("/apps")});
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json");
        const json parsed = json::parse(answer.body);
        EXPECT_EQ(parsed["apps"]["deviceName"], "Board <7>");
        EXPECT_TRUE(answer.body.starts_with(R"({"apps":{"deviceName":"Board <7>","list":[)")) << answer.body;
        // Newest first, as the engine lists them; the stopped one and those without both labels left out.
        std::vector<std::string> ours;
        for (const json& app : parsed["apps"]["list"]) {
            if (app["appUrl"].get<std::string>().find(tag + "-") != std::string::npos) ours.push_back(app.dump());
        }
        EXPECT_THAT(ours, ::testing::ElementsAre(
                              R"({"appIcon":"none","appUrl":"http://)" + tag +
                                  R"(-required/","isVisible":false,"name":"Unnamed"})",
                              R"({"appIcon":"iVBORw0KGgo=","appUrl":"newtab=1;http://)" + tag +
                                  R"(-full/","isVisible":true,"name":"Full \"app\"\n"})"));
        for (const auto& app : ours) EXPECT_NE(answer.body.find(app), std::string::npos) << app;
    }
    // Each request logs each skipped container once, control characters written out. This engine gives an
    // unlabelled container an empty label set, so it is skipped like the one labelled {} (other tests' containers
    // may add lines of that form too).
    const std::string missing = "ERROR: Container skipped due to missing required labels: ";
    EXPECT_GE(log.count(missing + "{}"), 4u) << unlabelled << " " << empty;
    const std::string url_only_line =
        missing + R"({"other\u0001":"x","plq.app.appUrl":"http://)" + tag + R"(-url-only/"})";
    EXPECT_EQ(log.count(url_only_line), 2u) << url_only_line;
}

TEST_F(VisibleAppsEngineTest, WithoutADeviceNameTheDeviceIsVelkora) {
    dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    const auto answer = testing::curl(Protocol::Http1, {url("/apps")});
    ASSERT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.body.starts_with(R"({"apps":{"deviceName":"Velkora","list":[)")) << answer.body;
}

TEST_F(VisibleAppsEngineTest, WithTheEngineGoneTheAnswerIs500) {
    dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    const std::string socket = proxy->socket_path().string();
    proxy.reset();
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        const auto answer = testing::curl(protocol, {url("/apps")});
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.header("content-type"), std::nullopt);
        EXPECT_EQ(answer.body, "Failed to fetch app info");
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& line : records) {
        EXPECT_THAT(line, ::testing::StartsWith("ERROR: Failed to list containers: error trying to connect: " + socket));
    }
}

// Requests that their client resets as soon as it sent them cost the engine nothing; the connection serves on.
TEST_F(VisibleAppsEngineTest, CancelledHttp2RequestsListNoContainers) {
    dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    testing::H2Client client(port);
    const auto state = client.request("GET", "/state");
    ASSERT_TRUE(client.run([&] { return client.exchange(state).done; }));
    for (int round = 0; round < 9; ++round) {
        std::vector<std::int32_t> cancelled;
        for (int i = 0; i < 100; ++i) {
            cancelled.push_back(client.request("GET", "/apps"));
            client.cancel(cancelled.back());
        }
        ASSERT_TRUE(client.run([&] {
            return std::all_of(cancelled.begin(), cancelled.end(), [&](auto id) { return client.exchange(id).done; });
        })) << round;
    }
    // One more, not cancelled: by its answer the server has dealt with all the others.
    const auto apps = client.request("GET", "/apps");
    ASSERT_TRUE(client.run([&] { return client.exchange(apps).done; }));
    EXPECT_EQ(client.exchange(apps).status, 200u);
    EXPECT_EQ(requests_to("/v1.43/containers/json").size(), 1u);
    EXPECT_THAT(log.records(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Failed"))));
}

}  // namespace
}  // namespace tarnoki::web
