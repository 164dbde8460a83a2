// The agent executable in the test sandbox, against the fake cloud and publish/subscribe service at their built-in
// names, the real Docker Engine and registry: it goes online, refreshes WireGuard, holds the command link and
// carries out commands, deployments included.

#include "common/base64.hpp"
#include "common/process.hpp"
#include "support/background_runtime.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar.hpp"
#include "support/proc_figures.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "system/running_agent.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnoki::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChannel = "ws/v2/consumer/persistent/velkora/agents/device-1";
constexpr const char* kToken = "cc+token/=";
constexpr const char* kWireguardFile = "[Interface]\nPrivateKey = c2VjcmV0LWtleQ==\nAddress = 10.8.0.2/24\n";

// Every case runs each release build in turn: this machine's, and the device's under its emulator, so that the
// device's TLS, resolver and static start-up run for real too.
class SandboxedAgent : public ::testing::TestWithParam<AgentBuild> {
protected:
    void SetUp() override {
        const auto found = agent_command(GetParam(), AGENT_BINARY);
        if (!found) GTEST_SKIP() << "no device build to run: VELKORA_AGENT_ARMHF_BIN is not set";
        command = *found;
        sandbox = Sandbox::current();
        ASSERT_NE(sandbox, nullptr);
        cloud.emplace(FakeCloud::Options{.certificate_names = {"api.velkora.io"},
                                         .certificate_ips = {},
                                         .ca = &ca,
                                         .address = sandbox->address_of("api.velkora.io"),
                                         .port = 443,
                                         .host_name = "api.velkora.io"});
        work.write("config/default.yml", "agent_id: device-1\nagent_secret: s3cret-value\n");
    }

    // Before any peer goes: the agent must not see its servers vanish under it.
    void TearDown() override {
        if (agent) agent->stop();
    }

    void start_agent(std::vector<std::string> env = {"LOG_FILTER_LEVEL=debug"}) {
        env.push_back("SSL_CERT_FILE=" + ca.ca_file().string());
        agent.emplace(command, work.path(), env);
    }

    std::vector<std::string> command;
    Sandbox* sandbox = nullptr;
    TestCa ca;
    std::optional<FakeCloud> cloud;
    TempDir work;
    std::optional<RunningAgent> agent;
};

std::string test_name(const ::testing::TestParamInfo<AgentBuild>& info) { return build_name(info.param); }

// Started with its configuration and nothing else: the cloud takes the authorization and never answers.
using AgentStarts = SandboxedAgent;

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST_P(AgentStarts, LogsTheVersionAndKeepsRunning) {
    cloud->on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    // The authorization shows that the start is over; at "info", so does the version line.
    for (const bool info : {true, false}) {
        SCOPED_TRACE(info ? "default level" : "warn");
        const auto before = cloud->requests_to("/agent/authenticate").size();
        start_agent(info ? std::vector<std::string>{} : std::vector<std::string>{"LOG_FILTER_LEVEL=warn"});
        ASSERT_TRUE(eventually([&] { return cloud->requests_to("/agent/authenticate").size() > before; }, 120s))
            << agent->log();
        if (info) {
            // The log channels start in a task of their own, so their line may come before the version or after it.
            for (const char* line : {"Agent version", "Failed to initialize channel manager"}) {
                ASSERT_TRUE(eventually([&] { return agent->log().find(line) != std::string::npos; }, 60s)) << line;
            }
        }
        EXPECT_TRUE(agent->running()) << agent->log();
        agent->stop();
        // The command-and-control start-up line, the log channels' failed start (no grants here; the refresh asks
        // again every 5 seconds), the version once start-up has returned, and the tunnel's start; nothing else
        // while offline.
        const std::regex grant_failure("^" + kTime +
                                       R"( \[Velkora Agent\] ERROR: Get channel grants API call failed with status 404 )"
                                       R"(Not Found: Response body: $)");
        const std::regex manager_failure("^" + kTime +
                                         R"( \[Velkora Agent\] ERROR: Failed to initialize channel manager: NoGrants\()"
                                         R"("Failed to retrieve channel grants during initialisation\. The API returned )"
                                         R"(no data\."\)$)");
        std::string rest;
        int manager_failures = 0;
        std::istringstream lines(agent->log());
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_match(line, grant_failure)) continue;
            if (std::regex_match(line, manager_failure)) {
                ++manager_failures;
                continue;
            }
            rest += line + "\n";
        }
        if (info) {
            EXPECT_EQ(manager_failures, 1) << agent->log();
        } else {
            EXPECT_LE(manager_failures, 1) << agent->log();
        }
        const std::string expected =
            info ? "^" + kTime + R"( \[Velkora Agent\] INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n)" +
                       kTime + R"( \[Velkora Agent\] INFO: Agent version 1\.0\.23\n)" +
                       // The tunnel, started after the version line, waits for the agent to go online.
                       "(" + kTime + R"( \[Velkora Agent\] INFO: Orvanta tunnel starting for agent_id=device-1\n)?$)"
                 : "^$";
        EXPECT_TRUE(std::regex_match(rest, std::regex(expected))) << agent->log();
    }
}

TEST_P(AgentStarts, IgnoresSigpipe) {
    cloud->on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    start_agent();
    ASSERT_TRUE(eventually([&] { return !cloud->requests_to("/agent/authenticate").empty(); }, 120s)) << agent->log();
    std::string mask;
    std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:")) mask = line.substr(7);
    }
    ASSERT_FALSE(mask.empty());
    EXPECT_TRUE(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1))) << mask;
}

// The page's state route over both protocols, on the default port of the sandbox's own network.
TEST_P(AgentStarts, ServesTheWebPageOnItsPort) {
    cloud->on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    start_agent();
    const std::string url = "http://127.0.0.1:8523/state";
    const auto out = common::run_process(
        {"sh", "-c",
         "curl -sS --retry 100 --retry-connrefused --retry-delay 1 --max-time 120 \"$1\" && "
         "curl -sS --http2-prior-knowledge --max-time 60 \"$1\"",
         "sh", url},
        std::chrono::seconds(150));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << out->stderr_text << agent->log();
    EXPECT_EQ(out->stdout_text, R"({"state":"offline"}{"state":"offline"})");
    EXPECT_TRUE(agent->running()) << agent->log();
}

// A port that is taken costs the page only: one line, and the agent runs on.
TEST_P(AgentStarts, APortInUseIsLoggedOnceAndTheAgentRunsOn) {
    cloud->on("POST", "/agent/authenticate", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 8523});
    start_agent();
    const std::string line = "ERROR: Web server error: Address already in use (os error 98)\n";
    ASSERT_TRUE(eventually([&] { return agent->log().find(line) != std::string::npos; }, 120s)) << agent->log();
    ASSERT_TRUE(eventually([&] { return agent->log().find("Agent version") != std::string::npos; }, 60s));
    EXPECT_TRUE(agent->running()) << agent->log();
    const auto log = agent->log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

INSTANTIATE_TEST_SUITE_P(ReleaseBuilds, AgentStarts, ::testing::Values(AgentBuild::Native, AgentBuild::Armhf),
                         test_name);

// The agent's program containers are the fixture's, removed once the agent has stopped.
class AgentInSandbox : public SandboxedAgent, protected DockerEngineFixture {
protected:
    AgentInSandbox() : DockerEngineFixture("vk-sys") {}

    void SetUp() override {
        SandboxedAgent::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pulsar.emplace(FakePulsar::Options{.port = 443,
                                           .certificate_names = {"consumer.velkora.io"},
                                           .certificate_ips = {},
                                           .ca = &ca,
                                           .address = sandbox->address_of("consumer.velkora.io"),
                                           .host_name = "consumer.velkora.io"});
        cloud->on("POST", "/agent/authenticate",
                  ScriptedResponse{.status = 200,
                                   .body = json{{"commandAndControlChannel", {{"channel", kChannel}, {"token", kToken}}},
                                                {"orvantaTunnel", {{"consumerToken", "c"}, {"producerToken", "p"}}}}
                                               .dump()});
        for (const char* path : {"/agent/authenticated/local-state",
                                 "/agent/authenticated/relays/notify-associated-relay-changes-are-completed",
                                 "/agent/authenticated/programs/report-status", "/agent/authenticated/builds/add-log",
                                 "/agent/authenticated/builds/set-status/failed",
                                 "/agent/authenticated/builds/set-status/completed"}) {
            cloud->on("POST", path, ScriptedResponse{.status = 200});
        }
        cloud->on("GET", "/agent/authenticated/cloud-link/config",
                  ScriptedResponse{.status = 200,
                                   .body = json{{"wireguardConfigFile", common::base64_encode(kWireguardFile)}}.dump()});
        cloud->on("GET", "/agent/authenticated/programs", ScriptedResponse{.status = 200, .body = R"({"programs":[]})"});

        ASSERT_NO_FATAL_FAILURE(start_engine(work / "docker.sock"));
        sandbox->set_docker_socket(proxy->socket_path());
    }

    void TearDown() override {
        SandboxedAgent::TearDown();
        remove_containers();
    }

    // The command link's connection, once the agent has opened it.
    int command_link() {
        const auto id = pulsar->wait_for_connection("/" + std::string(kChannel) + "/", 60s);
        if (!id) throw std::runtime_error("the agent never opened its command link; log:\n" + agent->log());
        return *id;
    }

    std::vector<std::string> build_logs() const {
        std::vector<std::string> out;
        for (const auto& request : cloud->requests_to("/agent/authenticated/builds/add-log")) {
            const auto body = json::parse(request.body);
            out.push_back(body.at("buildLogType").get<std::string>() + ": " + body.at("message").get<std::string>());
        }
        return out;
    }

    // The cloud lists `program` as the device's one program and grants it a log channel.
    void script_one_program(const std::string& program) {
        cloud->on("GET", "/agent/authenticated/programs",
                  ScriptedResponse{.status = 200,
                                   .body = json{{"programs", {{{"id", program}, {"name", program}}}}}.dump()});
        cloud->on("GET", "/agent/authenticated/web-socket-channels",
                  ScriptedResponse{.status = 200, .body = json::array({log_grant(program)}).dump()});
    }

    // A program's log channel on the publish/subscribe service, and the grant that names it.
    static std::string log_channel(const std::string& program) {
        return "/ws/v2/producer/persistent/velkora/logs/program-log-channel-" + program;
    }
    static json log_grant(const std::string& program) {
        return json{{"url", "wss://consumer.velkora.io" + log_channel(program) + "?token=t0k"},
                    {"channelName", "program-log-channel-" + program},
                    {"channelType", {{"type", "program-log-channel"}, {"programId", program}}}};
    }

    // The lines of a container that writes consecutive numbers, as they reached its channel.
    struct NumberedLine {
        long number;
        std::int64_t created_at;
    };
    std::vector<NumberedLine> numbered_lines(const std::string& program) const {
        std::vector<NumberedLine> out;
        for (const auto& payload : pulsar->published_payloads(log_channel(program))) {
            const auto line = json::parse(payload);
            out.push_back({std::stol(line.at("body").get<std::string>()), line.at("createdAt").get<std::int64_t>()});
        }
        return out;
    }
    long newest_number(const std::string& program) const {
        long top = -1;
        for (const auto& line : numbered_lines(program)) top = std::max(top, line.number);
        return top;
    }
    // Lines written after `number` have reached the channel.
    bool numbers_pass(const std::string& program, long number) const {
        return eventually([&] { return newest_number(program) > number + 40; }, 180s);
    }
    // The numbers up to the newest that never arrived, as ranges (" 12-40 97").
    std::string missing_numbers(const std::string& program) const {
        std::set<long> seen;
        long top = -1;
        for (const auto& line : numbered_lines(program)) {
            seen.insert(line.number);
            top = std::max(top, line.number);
        }
        std::string ranges;
        for (long n = 0; n <= top; ++n) {
            if (seen.contains(n)) continue;
            auto last = n;
            while (last < top && !seen.contains(last + 1)) ++last;
            ranges += " " + std::to_string(n) + (last > n ? "-" + std::to_string(last) : "");
            n = last;
        }
        return ranges;
    }
    // What comes again is the margin a restarted follower goes back over: each run of repeated lines spans at most a
    // minute of the container's output.
    void expect_repeats_within_the_margin(const std::string& program) const {
        std::set<long> seen;
        std::optional<std::int64_t> run_start;
        for (const auto& line : numbered_lines(program)) {
            if (!seen.insert(line.number).second) {
                if (!run_start) run_start = line.created_at;
                EXPECT_LE(line.created_at - *run_start, std::int64_t{62'000'000'000})
                    << line.number << " came again over a minute after the first repeated line of its run";
            } else {
                run_start.reset();
            }
        }
    }

    std::optional<FakePulsar> pulsar;
};

// A container's script that writes consecutive numbers, 20 a second.
constexpr const char* kNumberedScript = "i=0; while :; do echo $i; i=$((i+1)); sleep 0.05; done";

// A memory figure of a process ("VmRSS", "VmHWM"), in bytes.
std::size_t memory_bytes(pid_t pid, const std::string& field) {
    return static_cast<std::size_t>(std::max(0L, status_field(pid, field))) * 1024;
}

TEST_P(AgentInSandbox, GoesOnlineRefreshesWireguardAndAcknowledgesCommands) {
    start_agent();
    const int link = command_link();

    // The authorization that opened it carries the agent's identity and version.
    const auto authorizations = cloud->requests_to("/agent/authenticate");
    ASSERT_FALSE(authorizations.empty());
    const auto body = json::parse(authorizations[0].body);
    EXPECT_EQ(body.at("agentId"), "device-1");
    EXPECT_EQ(body.at("agentVersion"), "1.0.23");
    EXPECT_EQ(authorizations[0].header("Agent-Secret"), "");

    const auto target = pulsar->connections().at(static_cast<std::size_t>(link - 1)).target;
    EXPECT_THAT(target, HasSubstr("?subscriptionType=Key_Shared&receiverQueueSize=50&token=cc%2Btoken%2F%3D"));

    const auto overview = pulsar->send_message(link, R"({"type":"request:program-overview"})");
    ASSERT_TRUE(pulsar->wait_for_ack(link, overview, 60s)) << agent->log();
    ASSERT_TRUE(cloud->wait_for_requests(1, 1s));
    EXPECT_FALSE(cloud->requests_to("/agent/authenticated/programs/report-status").empty());

    // The switch to online refreshed WireGuard: file written privately, interface restarted through sudo.
    ASSERT_TRUE(eventually(
        [&] {
            return !cloud->requests_to("/agent/authenticated/relays/notify-associated-relay-changes-are-completed")
                        .empty();
        },
        60s))
        << agent->log();
    EXPECT_EQ(TempDir::read("/etc/wireguard/velkora0.conf"), kWireguardFile);
    struct stat info {};
    ASSERT_EQ(::stat("/etc/wireguard/velkora0.conf", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_THAT(sandbox->calls("sudo"), Contains("wg-quick up velkora0"));

    // Program control and a refresh on request, each acknowledged but the removal.
    const auto refresh = pulsar->send_message(link, R"({"type":"wireguard:let-latest-config"})");
    const auto start = pulsar->send_message(link, R"({"type":"request:start-program","data":{"programId":"absent"}})");
    const auto stop = pulsar->send_message(link, R"({"type":"request:stop-program","data":{"programId":"absent"}})");
    const auto remove = pulsar->send_message(link, R"({"type":"request:remove-program","data":{"programId":"absent"}})");
    const auto last = pulsar->send_message(link, R"({"type":"request:program-overview"})");
    ASSERT_TRUE(pulsar->wait_for_ack(link, last, 60s)) << agent->log();
    const auto acked = pulsar->acknowledged_ids(link);
    for (const auto& id : {refresh, start, stop}) EXPECT_THAT(acked, Contains(id));
    EXPECT_THAT(acked, Not(Contains(remove)));

    const auto log = agent->log();
    for (const char* line : {"INFO: Responding to request to get latest Wireguard config.",
                             "INFO: Attempting to start program 'absent'.",
                             "ERROR: Cannot start program 'absent': container not found.",
                             "INFO: Attempting to stop program 'absent'.",
                             "ERROR: Cannot stop program 'absent': container not found."}) {
        EXPECT_THAT(log, HasSubstr(line));
    }
    for (const char* line : {"INFO: Parameter 'c2c_reconnect_time' set to 4 seconds", "INFO: Agent version 1.0.23",
                             "INFO: Transitioning from autonomous mode to online mode.",
                             "INFO: Websocket connection created successfully", "INFO: Sent ACK for message"}) {
        EXPECT_THAT(log, HasSubstr(line));
    }
    EXPECT_THAT(log, Not(HasSubstr("s3cret-value")));
    EXPECT_THAT(log, Not(HasSubstr("cc+token")));
    EXPECT_THAT(log, Not(HasSubstr("PrivateKey")));
    EXPECT_TRUE(agent->running());
}

TEST_P(AgentInSandbox, SilentPeerIsReplacedWithoutStoppingOtherTasks) {
    start_agent();
    const int first = command_link();
    pulsar->set_answer_pings(first, false);
    ASSERT_TRUE(eventually([&] { return command_link() != first; }, 60s)) << agent->log();
    const int second = command_link();
    const auto message = pulsar->send_message(second, R"({"type":"request:program-overview"})");
    EXPECT_TRUE(pulsar->wait_for_ack(second, message, 60s)) << agent->log();
    EXPECT_THAT(agent->log(), HasSubstr("INFO: Maximum pings of 3 lost"));
}

// Both deployment flows from the test registry, each sent as "deploy:advise" and acknowledged once it is done.
TEST_P(AgentInSandbox, DeploysBothFlowsAndAcknowledgesEachAfterItsDeployment) {
    // The agent names each program's container after it, so the fixture removes what the deployments made.
    const std::string external_id = name("external");
    const std::string legacy_id = name("legacy");
    cloud->on("GET", "/agent/authenticated/programs",
              ScriptedResponse{.status = 200,
                               .body = json{{"programs", {{{"id", external_id}, {"name", "External"}},
                                                          {{"id", legacy_id}, {"name", "Legacy"}}}}}
                                           .dump()});
    // The bundle: one file in a folder, made by the standard library's own ZIP writer.
    const auto zip = common::run_process({"/usr/bin/python3", "-c",
                                          "import io,sys,zipfile\n"
                                          "b=io.BytesIO()\n"
                                          "z=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n"
                                          "z.writestr('app/main.py','print(1)\\n')\n"
                                          "z.close()\n"
                                          "sys.stdout.buffer.write(b.getvalue())\n"});
    ASSERT_TRUE(zip && zip->success());
    cloud->on("GET", "/bundles/legacy.zip", ScriptedResponse{.status = 200, .body = zip->stdout_text});

    const std::string repository = env.registry_image.substr(env.registry.size() + 1);  // "velkora-test/busybox:1"
    const json external = {
        {"type", "deploy:advise"},
        {"data",
         {{"deploymentType", "external-container-image"},
          {"deviceName", "board-7"},
          {"buildId", "build-ext"},
          {"program", {{"id", external_id}, {"name", "External"}, {"imageName", "ignored"}}},
          {"accessibility", {{"isVisibleOnDeviceAppScreen", true}, {"deviceScreenAppUrl", "http://localhost:81/"}}},
          {"imageSource",
           {{"provider", "custom"},
            {"registryHost", env.registry},
            {"repositoryPath", "velkora-test/busybox"},
            {"imageTag", "1"},
            {"imageReference", env.registry_image},
            {"credentials", {{"username", env.user}, {"accessToken", env.password}}}}}}}};
    const json legacy = {
        {"type", "deploy:advise"},
        {"data",
         {{"deviceName", "board-8"},
          {"buildId", "build-legacy"},
          {"registry", {{"host", env.registry}, {"username", env.user}, {"password", env.password}}},
          {"program",
           {{"id", legacy_id},
            {"name", "Legacy"},
            {"imageName", repository},
            {"bundleUrl", "https://api.velkora.io/bundles/legacy.zip?signature=abc"},
            {"environmentVariables", {{"MODE", "test"}}}}},
          {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}}}};

    // Made by the agent's installation, like its configuration.
    std::filesystem::create_directories("/opt/velkora/programs");
    start_agent();
    const int link = command_link();
    const auto external_message = pulsar->send_message(link, external.dump());
    ASSERT_TRUE(pulsar->wait_for_ack(link, external_message, 180s)) << agent->log();
    // Acknowledged only after the deployment: its last build log is already in.
    ASSERT_FALSE(build_logs().empty());
    EXPECT_EQ(build_logs().back(), "info: [Agent] Done.") << agent->log();

    const auto legacy_message = pulsar->send_message(link, legacy.dump());
    ASSERT_TRUE(pulsar->wait_for_ack(link, legacy_message, 180s)) << agent->log();

    const auto logs = build_logs();
    ASSERT_EQ(logs.size(), 10u) << ::testing::PrintToString(logs) << agent->log();
    EXPECT_EQ(logs[0], "info: [Agent] Received deployment request. Agent version is 1.0.23.");
    EXPECT_EQ(logs[1], "info: [Agent] Pulling external container image " + env.registry_image +
                           ". This may take some time depending on its size.");
    EXPECT_EQ(logs[2], "info: [Agent] Stopping existing program, if required.");
    EXPECT_THAT(logs[3], ::testing::StartsWith("info: [Agent] Starting container "));
    EXPECT_EQ(logs[4], "info: [Agent] Done.");
    EXPECT_EQ(logs[5], "info: [Agent] Received deployment request. Agent version is 1.0.23.");
    EXPECT_EQ(logs[6], "info: [Agent] Pulling down image from Velkora's servers. This may take some time depending "
                       "on their size.");
    EXPECT_EQ(logs[7], "info: [Agent] Stopping existing program, if required.");
    EXPECT_THAT(logs[8], ::testing::StartsWith("info: [Agent] Starting container "));
    EXPECT_EQ(logs[9], "info: [Agent] Done.") << agent->log();
    EXPECT_EQ(cloud->requests_to("/agent/authenticated/builds/set-status/completed").size(), 2u);
    EXPECT_TRUE(cloud->requests_to("/agent/authenticated/builds/set-status/failed").empty());

    // What the engine was asked to run.
    std::vector<json> creates;
    for (const auto& request : proxy->requests()) {
        if (request.target.starts_with("/v1.43/containers/create")) creates.push_back(json::parse(request.body));
    }
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].at("Image"), env.registry_image);
    EXPECT_FALSE(creates[0].contains("Cmd"));
    EXPECT_FALSE(creates[0].at("HostConfig").contains("Binds"));
    EXPECT_EQ(creates[0].at("Labels").at("plq.app.isVisible"), "true");
    EXPECT_EQ(creates[1].at("Image"), env.registry + "/" + repository);
    EXPECT_EQ(creates[1].at("Env"), json::array({"MODE=test"}));
    EXPECT_EQ(creates[1].at("HostConfig").at("Binds"),
              json::array({"/opt/velkora/programs/" + legacy_id + ":/usr/src/app:rw"}));
    EXPECT_EQ(TempDir::read("/opt/velkora/programs/" + legacy_id + "/app/main.py"), "print(1)\n");
    EXPECT_THAT(TempDir::read(work / "config/default.yml"), HasSubstr("device_name: \"board-8\""));

    const auto log = agent->log();
    EXPECT_THAT(log, Not(HasSubstr(env.password)));
    EXPECT_THAT(log, Not(HasSubstr("signature=abc")));
}

// A program's container output reaches its log channel: the grant from the cloud, the channel on the publish/subscribe
// service, the shipper started once the agent is online.
TEST_P(AgentInSandbox, ProgramOutputArrivesOnItsLogChannel) {
    const std::string id = name("logs");
    const std::string channel = "program-log-channel-" + id;
    const std::string path = "/ws/v2/producer/persistent/velkora/logs/" + channel;
    cloud->on("GET", "/agent/authenticated/programs",
              ScriptedResponse{.status = 200, .body = json{{"programs", {{{"id", id}, {"name", "Logs"}}}}}.dump()});
    cloud->on("GET", "/agent/authenticated/web-socket-channels",
              ScriptedResponse{.status = 200,
                               .body = json::array({{{"url", "wss://consumer.velkora.io" + path + "?token=t0k"},
                                                     {"channelName", channel},
                                                     {"channelType",
                                                      {{"type", "program-log-channel"}, {"programId", id}}}}})
                                           .dump()});
    ASSERT_NO_FATAL_FAILURE(
        make_container(id, {"sh", "-c", "echo 'hello \"world\"'; echo oops >&2; exec run-forever"}, true));

    std::filesystem::create_directories("/opt/velkora/programs");
    start_agent();
    auto bodies = [&] {
        std::vector<std::string> out;
        for (const auto& payload : pulsar->published_payloads(path)) {
            out.push_back(json::parse(payload).at("body").get<std::string>());
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return bodies().size() >= 3; }, 90s)) << agent->log();
    // Standard output and error are written by the engine as they come, each in order.
    const auto shipped = bodies();
    EXPECT_THAT(shipped, ::testing::IsSupersetOf({"hello \"world\"\n", "oops\n", "tick 1\n"})) << agent->log();
    // The grant's token stays out of the log.
    EXPECT_THAT(agent->log(), Not(HasSubstr("t0k")));
}

// No line is lost for good while the shipper is restarted, the agent is killed and started again, and the channel
// is gone for 90 seconds; what comes again is at most the minute a restarted follower goes back over.
TEST_P(AgentInSandbox, NumberedOutputSurvivesRestartsKillsAndChannelOutages) {
    // Under the emulator, a 90-second outage plus the restarts would not fit the test's time.
    if (GetParam() == AgentBuild::Armhf) GTEST_SKIP() << "the soak runs for the native build only";
    const std::string id = name("soak");
    const std::string other = name("soak-other");
    script_one_program(id);
    ASSERT_NO_FATAL_FAILURE(make_container(id, {"sh", "-c", kNumberedScript}, true));
    std::filesystem::create_directories("/opt/velkora/programs");

    start_agent();
    ASSERT_TRUE(numbers_pass(id, 0)) << agent->log();

    // A channel for another program makes the supervisor replace the shipper's run.
    cloud->on("GET", "/agent/authenticated/web-socket-channels",
              ScriptedResponse{.status = 200, .body = json::array({log_grant(id), log_grant(other)}).dump()});
    const auto run_stopped = [&] {
        return agent->log().find("Stopped fetching and sending program logs.") != std::string::npos;
    };
    ASSERT_TRUE(eventually(run_stopped, 60s)) << agent->log();
    ASSERT_TRUE(numbers_pass(id, newest_number(id))) << agent->log();

    agent->kill();
    const auto at_kill = newest_number(id);
    start_agent();
    ASSERT_TRUE(numbers_pass(id, at_kill)) << agent->log();

    // The channel goes, is refused for 90 seconds, then comes back.
    const auto channel = pulsar->wait_for_connection(log_channel(id), 10s);
    ASSERT_TRUE(channel);
    pulsar->refuse(log_channel(id), 503);
    pulsar->drop(*channel);
    const auto refused_at = std::chrono::steady_clock::now();
    const auto at_drop = newest_number(id);
    // The outage's length is the case itself, not a wait for something to happen.
    std::this_thread::sleep_until(refused_at + 90s);
    pulsar->accept(log_channel(id));
    const auto attempts = pulsar->connections();
    EXPECT_TRUE(std::any_of(std::next(attempts.begin(), *channel), attempts.end(),
                            [&](const auto& c) { return c.target.starts_with(log_channel(id)) && !c.open; }))
        << "the agent never asked for its channel again during the outage";
    ASSERT_TRUE(numbers_pass(id, at_drop)) << agent->log();

    // The next run catches up from the stored position after the outage.
    EXPECT_TRUE(eventually([&] { return missing_numbers(id).empty(); }, 180s))
        << "never arrived:" << missing_numbers(id);
    expect_repeats_within_the_margin(id);
}

// Killed, and started again while its channel refuses the handshake for longer than the minute a restarted follower
// goes back over: the lines the container wrote meanwhile are held for the channel, not passed over, and reach it
// once it takes them.
TEST_P(AgentInSandbox, OutputWrittenWhileARestartedAgentHasNoChannelArrivesOnceItHasOne) {
    if (GetParam() == AgentBuild::Armhf) GTEST_SKIP() << "an outage over a minute runs for the native build only";
    const std::string id = name("held");
    script_one_program(id);
    ASSERT_NO_FATAL_FAILURE(make_container(id, {"sh", "-c", kNumberedScript}, true));
    std::filesystem::create_directories("/opt/velkora/programs");

    start_agent();
    ASSERT_TRUE(numbers_pass(id, 0)) << agent->log();
    agent->kill();
    pulsar->refuse(log_channel(id), 503);
    const auto at_kill = newest_number(id);
    start_agent();
    const auto refused_at = std::chrono::steady_clock::now();
    // The outage's length is the case itself, not a wait for something to happen.
    std::this_thread::sleep_until(refused_at + 75s);
    pulsar->accept(log_channel(id));
    ASSERT_TRUE(numbers_pass(id, at_kill + 75 * 20)) << agent->log();
    EXPECT_TRUE(eventually([&] { return missing_numbers(id).empty(); }, 180s))
        << "never arrived:" << missing_numbers(id);
    expect_repeats_within_the_margin(id);
}

// A terminal container that writes without line feeds (a progress bar): its output goes out in lines of at most
// 16 KiB, exactly as written, while the agent's memory and CPU stay flat.
TEST_P(AgentInSandbox, TerminalOutputWithoutLineFeedsGoesOutInBoundedLines) {
    if (GetParam() == AgentBuild::Armhf) GTEST_SKIP() << "under the emulator its memory is mostly the emulator's";
    const std::string id = name("tty");
    script_one_program(id);
    const json config = {
        {"Image", env.image},
        {"Tty", true},
        {"Cmd",
         {"sh", "-c",
          "i=0; while :; do j=0; while [ $j -lt 400 ]; do printf '\\r%08d' $i; i=$((i+1)); j=$((j+1)); done; "
          "usleep 5000; done"}}};
    ASSERT_NO_FATAL_FAILURE(make_container_from(id, config.dump(), true));
    std::filesystem::create_directories("/opt/velkora/programs");
    start_agent();
    auto bodies = [&] {
        std::vector<std::string> out;
        for (const auto& payload : pulsar->published_payloads(log_channel(id))) {
            out.push_back(json::parse(payload).at("body").get<std::string>());
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return bodies().size() >= 10; }, 90s)) << agent->log();

    // Resident memory and CPU time of the agent, every 5 seconds for 40 seconds of shipping.
    struct Sample {
        std::size_t resident;
        double cpu_seconds;
    };
    std::vector<Sample> samples;
    for (int i = 0; i <= 8; ++i) {
        if (i > 0) std::this_thread::sleep_for(5s);
        samples.push_back({memory_bytes(agent->pid(), "VmRSS"), cpu_seconds(agent->pid())});
    }
    std::size_t highest = 0;
    for (const auto& sample : samples) highest = std::max(highest, sample.resident);
    EXPECT_LE(highest, samples.front().resident + 4 * 1024 * 1024) << "the agent's memory grew while it shipped";
    const double first_half = samples[4].cpu_seconds - samples[0].cpu_seconds;
    const double second_half = samples[8].cpu_seconds - samples[4].cpu_seconds;
    EXPECT_LE(second_half, 2 * first_half + 1.0) << "the agent's CPU per second grew while it shipped";

    // Each line at most 16 KiB; together they are the counter's output without a gap or anything of the engine's.
    const auto shipped = bodies();
    std::string text;
    for (const auto& body : shipped) {
        EXPECT_LE(body.size(), 16u * 1024);
        text += body;
    }
    ASSERT_TRUE(text.starts_with("\r00000000")) << text.substr(0, 40);
    long expected = 0;
    for (std::size_t at = 0; at + 9 <= text.size(); at += 9, ++expected) {
        char number[16];
        std::snprintf(number, sizeof number, "%08ld", expected);
        ASSERT_EQ(text.substr(at, 9), "\r" + std::string(number)) << "at byte " << at;
    }
    EXPECT_GT(expected, 100'000) << "too little output reached the channel";
}

// A request published for the device travels the real tunnel: consumer frame in, local HTTP service, reply out on
// the producer; a body too large for a frame comes back as 502 without the agent holding it whole.
TEST_P(AgentInSandbox, ForwardsTunnelledRequestsToALocalService) {
    FakePulsar producer_service(FakePulsar::Options{.port = 443,
                                                    .certificate_names = {"producer.velkora.io"},
                                                    .certificate_ips = {},
                                                    .ca = &ca,
                                                    .address = sandbox->address_of("producer.velkora.io"),
                                                    .host_name = "producer.velkora.io"});
    FakeCloud local(FakeCloud::Options{.tls = false});
    local.on("POST", "/api/echo", [](const RecordedRequest& request) {
        return ScriptedResponse{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "echo: " + request.body};
    });
    const std::size_t big = 40u << 20;
    local.on("GET", "/big", ScriptedResponse{.status = 200, .body = std::string(big, 'x')});
    start_agent();

    const auto consumer = pulsar->wait_for_connection(
        "/orvanta-requests-device-1/agent-device-1?token=c&subscriptionType=Failover", 60s);
    ASSERT_TRUE(consumer) << agent->log();
    ASSERT_TRUE(producer_service.wait_for_connection("/orvanta-upstream?token=p", 60s)) << agent->log();

    const auto request = [&](const std::string& id, const std::string& method, const std::string& path,
                             std::optional<std::string> body) {
        json message = {{"type", "request"}, {"request_id", id},     {"guid", "g"},     {"forward_url", local.base_url()},
                        {"method", method},  {"path", path},         {"headers", json::object()}};
        if (body) message["body"] = common::base64_encode(*body);
        return pulsar->send_message(*consumer, message.dump());
    };
    const auto reply_to = [&](const std::string& id) -> std::optional<json> {
        for (const auto& payload : producer_service.published_payloads("/orvanta-upstream")) {
            const auto reply = json::parse(payload);
            if (reply.at("request_id") == id) return reply;
        }
        return std::nullopt;
    };

    const auto echo = request("r-echo", "POST", "/api/echo", "from the cloud");
    ASSERT_TRUE(pulsar->wait_for_ack(*consumer, echo, 60s)) << agent->log();
    ASSERT_TRUE(eventually([&] { return reply_to("r-echo").has_value(); }, 60s)) << agent->log();
    const auto reply = *reply_to("r-echo");
    EXPECT_EQ(reply.at("status"), 200);
    EXPECT_EQ(common::base64_decode(reply.at("body").get<std::string>()).value(), "echo: from the cloud");
    EXPECT_EQ(reply.at("headers").at("content-type"), "text/plain");

    const std::size_t before = memory_bytes(agent->pid(), "VmHWM");
    request("r-big", "GET", "/big", std::nullopt);
    ASSERT_TRUE(eventually([&] { return reply_to("r-big").has_value(); }, 120s)) << agent->log();
    EXPECT_EQ(reply_to("r-big")->at("status"), 502);
    // Reading stops where no frame could hold the reply: far below the body's size, let alone its Base64.
    if (GetParam() == AgentBuild::Native) {
        EXPECT_LT(memory_bytes(agent->pid(), "VmHWM"), before + big) << before;
    }

    const auto log = agent->log();
    EXPECT_THAT(log, HasSubstr("INFO: Orvanta tunnel connected"));
    EXPECT_THAT(log, HasSubstr("INFO: Orvanta tunnel: response sent for r-echo ("));
    EXPECT_THAT(log, Not(HasSubstr("from the cloud")));
    EXPECT_TRUE(agent->running());
}

// A command frame of nested arrays, and a command whose payload is one, cost a parse error each and little memory;
// the link carries the next command.
TEST_P(AgentInSandbox, DeeplyNestedCommandsAreRefusedWithinLittleMemory) {
    start_agent();
    const int link = command_link();
    const auto overview = [&] { return pulsar->send_message(link, R"({"type":"request:program-overview"})"); };
    // A command's ordinary cost is in the peak before.
    ASSERT_TRUE(pulsar->wait_for_ack(link, overview(), 60s)) << agent->log();
    const std::size_t before = memory_bytes(agent->pid(), "VmHWM");

    const std::string deep = std::string(1u << 20, '[') + std::string(1u << 20, ']');
    pulsar->send_raw_text(link, deep);
    const auto nested = pulsar->send_message(link, deep);
    const auto last = overview();
    ASSERT_TRUE(pulsar->wait_for_ack(link, last, 120s)) << agent->log();
    EXPECT_THAT(pulsar->acknowledged_ids(link), Not(Contains(nested)));
    EXPECT_THAT(agent->log(), HasSubstr("ERROR: A malformed message arrived."));
    if (GetParam() == AgentBuild::Native) {
        EXPECT_LT(memory_bytes(agent->pid(), "VmHWM"), before + (16u << 20)) << before;
    }
    EXPECT_EQ(pulsar->connections().at(static_cast<std::size_t>(link - 1)).open, true);
    EXPECT_TRUE(agent->running()) << agent->log();
}

// The soft descriptor limit of a process (from /proc/<pid>/limits), or 0.
rlim_t soft_descriptor_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) return std::stoull(line.substr(std::string_view("Max open files").size()));
    }
    return 0;
}

// With the descriptors a service manager gives a service, more connections than they would hold, idle or sending
// only the HTTP/2 preface, neither end the agent nor take it offline, and its page answers once they are gone.
TEST_P(AgentInSandbox, ManyConnectionsUnderTheServiceManagersLimitNeitherEndNorStallTheAgent) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // This test's own connections need room too.
    rlimit wide = own;
    wide.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
    command.insert(command.begin(), {"prlimit", "--nofile=1024:" + std::to_string(own.rlim_max), "--"});
    start_agent();
    const int link = command_link();
    const std::string state = "http://127.0.0.1:8523/state";
    const auto get_state = [&] {
        return common::run_process({"curl", "-sS", "--retry", "100", "--retry-connrefused", "--retry-delay", "1",
                                    "--max-time", "120", state},
                                   std::chrono::seconds(150));
    };
    auto answer = get_state();
    ASSERT_TRUE(answer && answer->success()) << agent->log();
    // Raised at its start: the hard limit, at most 65,536.
    EXPECT_EQ(soft_descriptor_limit(agent->pid()), std::min<rlim_t>(own.rlim_max, 65536));

    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint web(boost::asio::ip::address_v4::loopback(), 8523);
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    for (const bool preface : {false, true}) {
        SCOPED_TRACE(preface ? "HTTP/2 prefaces" : "idle connections");
        std::vector<boost::asio::ip::tcp::socket> held;
        for (int i = 0; i < 1100; ++i) {
            auto& socket = held.emplace_back(io);
            boost::system::error_code ec;
            socket.connect(web, ec);
            ASSERT_FALSE(ec) << i << ": " << ec.message();
            // A connection the server has closed already may refuse it.
            if (preface) boost::asio::write(socket, boost::asio::buffer(kPreface), ec);
        }
        // Holding them is the case itself: meanwhile the agent authorizes, and so reads its configuration, twice.
        std::this_thread::sleep_for(10s);
        ASSERT_TRUE(agent->running()) << agent->log();
        const auto overview = pulsar->send_message(link, R"({"type":"request:program-overview"})");
        EXPECT_TRUE(pulsar->wait_for_ack(link, overview, 60s)) << agent->log();
    }
    answer = get_state();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->success()) << answer->stderr_text << agent->log();
    EXPECT_EQ(answer->stdout_text, R"({"state":"online"})");
    EXPECT_TRUE(agent->running()) << agent->log();
    EXPECT_THAT(agent->log(), Not(HasSubstr("PLQ-E10007")));
}

INSTANTIATE_TEST_SUITE_P(ReleaseBuilds, AgentInSandbox, ::testing::Values(AgentBuild::Native, AgentBuild::Armhf),
                         test_name);

}  // namespace
}  // namespace tarnoki::testing
