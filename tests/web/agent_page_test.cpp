// The web page in Chromium against the release agent itself, in the test sandbox: the agent at its fixed port, the
// real Docker Engine behind the recording proxy (which shows the agent only this test's containers), and a cloud
// that never answers the authorization, so the agent stays offline. The page's main paths and its mends run from
// page_test.py, which drives the agent through harness.AgentBackend.

#include "common/process.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "system/running_agent.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tarnoki::testing {
namespace {

using namespace std::chrono_literals;

// The cases of page_test.py that hold for the agent as they do for the fixtures: apps from the engine, the engine
// down, hostile labels, and each mend that "/apps" shows.
const char* const kPageCases[] = {
    "PageTest.test_tiles_follow_the_apps_answer",
    "PageTest.test_hostile_labels_addresses_and_icons_stay_inert",
    "PageTest.test_apps_that_could_not_be_loaded_are_said_so_and_tried_again",
    "PageTest.test_only_an_empty_name_becomes_app_n",
    "PageTest.test_recent_apps_follow_the_app_not_its_place_in_the_list",
    "PageTest.test_apps_that_open_in_a_new_tab_carry_a_mark",
};

// The containers the page shows are page_test.py's own, made and removed there.
class AgentPage : public ::testing::Test, protected DockerEngineFixture {
protected:
    AgentPage() : DockerEngineFixture("vk-page") {}

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_engine(work.path() / "docker.sock")); }

    TempDir work;
};

TEST_F(AgentPage, MainPathsInChromium) {
    const Sandbox* sandbox = Sandbox::current();
    ASSERT_NE(sandbox, nullptr);
    TestCa ca;
    FakeCloud cloud({.certificate_names = {"api.velkora.io"},
                     .certificate_ips = {},
                     .ca = &ca,
                     .address = sandbox->address_of("api.velkora.io"),
                     .port = 443,
                     .host_name = "api.velkora.io"});
    cloud.on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret-value\n");
    const std::string label = "velkora.page-test=" + std::to_string(::getpid());
    proxy->set_list_filter(R"({"label":[")" + label + R"("]})");
    sandbox->set_docker_socket(proxy->socket_path());

    RunningAgent agent(*agent_command(AgentBuild::Native, AGENT_BINARY), work.path(),
                       {"SSL_CERT_FILE=" + ca.ca_file().string()});
    const std::string page = "http://127.0.0.1:8523";
    const auto up = common::run_process({"curl", "-sS", "-o", "/dev/null", "--retry", "100", "--retry-connrefused",
                                         "--retry-delay", "1", "--max-time", "120", page + "/state"},
                                        150s);
    ASSERT_TRUE(up && up->success()) << (up ? up->stderr_text : up.error().message) << agent.log();

    std::vector<std::string> command{"/usr/bin/setpriv",
                                     "--pdeathsig",
                                     "KILL",
                                     "--",
                                     "/usr/bin/env",
                                     "VELKORA_WEB_AGENT_URL=" + page,
                                     "VELKORA_WEB_AGENT_CONFIG=" + (work.path() / "config/default.yml").string(),
                                     "VELKORA_WEB_AGENT_ENGINE_LINK=/var/run/docker.sock",
                                     "VELKORA_WEB_AGENT_ENGINE_PROXY=" + proxy->socket_path().string(),
                                     "VELKORA_WEB_AGENT_LABEL=" + label,
                                     std::string("VELKORA_WEB_ARTIFACTS=") + WEB_ARTIFACTS,
                                     "/usr/bin/python3",
                                     PAGE_TEST};
    command.insert(command.end(), std::begin(kPageCases), std::end(kPageCases));
    const auto run = common::run_process(command, 15min);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->success()) << run->stderr_text << "\nagent log:\n" << agent.log();
    EXPECT_THAT(run->stderr_text, ::testing::HasSubstr("Ran " + std::to_string(std::size(kPageCases)) + " tests"));
    EXPECT_THAT(run->stderr_text, ::testing::Not(::testing::HasSubstr("skipped")));

    // What the page showed came from the engine, through the agent's own listings.
    const auto requests = proxy->requests();
    EXPECT_GT(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target == "/v1.43/containers/json"; }),
              0);
    EXPECT_TRUE(agent.running()) << agent.log();
}

}  // namespace
}  // namespace tarnoki::testing
