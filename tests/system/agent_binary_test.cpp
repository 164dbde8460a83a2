// The agent executable itself, run as a separate process: standard output, standard error and exit status.

#include "common/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace tarnoki {
namespace {

std::string agent_binary() {
    const char* from_env = std::getenv("VELKORA_AGENT_BIN");
    return from_env && *from_env ? from_env : AGENT_BINARY;
}

// The command that runs the agent: its binary, behind an emulator when one is named (a foreign-architecture build).
std::vector<std::string> agent_command() {
    std::vector<std::string> command;
    if (const char* runner = std::getenv("VELKORA_AGENT_RUNNER"); runner && *runner) command.emplace_back(runner);
    command.push_back(agent_binary());
    return command;
}

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// Runs the agent in `cwd` with at most `seconds` to live (then SIGTERM, as a service manager would stop it).
common::ProcessOutput run_agent(const std::filesystem::path& cwd, std::vector<std::string> args,
                                std::vector<std::string> env = {}, int seconds = 20) {
    std::vector<std::string> argv{"env", "-C", cwd.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"timeout", std::to_string(seconds)});
    const auto command = agent_command();
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = common::run_process(argv);
    if (!out) throw std::runtime_error(out.error().message);
    return std::move(*out);
}

std::string config_with_port(std::uint16_t port) {
    return "agent_id: device-1\nagent_secret: secret\nhttp_port: " + std::to_string(port) + "\n";
}

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::any(), 0});
    return probe.local_endpoint().port();
}

// A configuration whose web port nobody else uses: the agents of parallel tests must not meet on the default one.
std::string config_with_free_port() { return config_with_port(free_port()); }

class AgentBinary : public ::testing::Test {
protected:
    testing::TempDir cwd;
};

TEST_F(AgentBinary, VersionCommands) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"v"}, {"v", "anything", "else"}}) {
        const auto out = run_agent(cwd.path(), args);
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.stdout_text, "1.0.23\n");
        EXPECT_EQ(out.stderr_text, "");
    }
}

TEST_F(AgentBinary, HelpTexts) {
    const auto app = run_agent(cwd.path(), {"--help"});
    EXPECT_EQ(app.exit_code, 0);
    EXPECT_EQ(app.stderr_text, "");
    EXPECT_TRUE(app.stdout_text.starts_with("Remote management agent for the Velkora service\n")) << app.stdout_text;
    EXPECT_NE(app.stdout_text.find("start, s"), std::string::npos);
    EXPECT_EQ(run_agent(cwd.path(), {"unknown", "-h"}).stdout_text, app.stdout_text);

    const auto start = run_agent(cwd.path(), {"start", "-h"});
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_TRUE(start.stdout_text.starts_with("Starts the agent\n")) << start.stdout_text;
}

TEST_F(AgentBinary, StartWithoutConfigurationIsFatal) {
    // Every way of starting the agent reaches the configuration, and its absence ends the process at once.
    const std::regex fatal("^" + kTime +
                           R"( \[Velkora Agent\] ERROR: Error: PLQ-E10007 - The configuration YAML file is malformed or missing\.\n$)");
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"s"}, {"unknown"}, {"--version"}}) {
        for (const char* level : {"LOG_FILTER_LEVEL=info", "LOG_FILTER_LEVEL=error"}) {
            const auto out = run_agent(cwd.path(), args, {level});
            EXPECT_FALSE(out.signaled);
            EXPECT_EQ(out.exit_code, 1);
            EXPECT_EQ(out.stdout_text, "");
            EXPECT_TRUE(std::regex_search(out.stderr_text, fatal)) << out.stderr_text;
        }
    }
}

TEST_F(AgentBinary, StartWithConfigurationLogsTheVersionAndKeepsRunning) {
    cwd.write("config/default.yml", config_with_free_port());
    // Long enough for the start under emulation on a busy machine, which can take seconds.
    const auto out = run_agent(cwd.path(), {"start"}, {}, 6);
    // Still running when the deadline's SIGTERM arrived: `timeout` reports 124.
    EXPECT_EQ(out.exit_code, 124);
    // Offline here: the command-and-control start-up line, then the version once it has returned.
    EXPECT_TRUE(std::regex_match(
        out.stderr_text,
        std::regex("^" + kTime + R"( \[Velkora Agent\] INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n)" +
                   kTime + R"( \[Velkora Agent\] INFO: Agent version 1\.0\.23\n$)")))
        << out.stderr_text;

    const auto quiet = run_agent(cwd.path(), {}, {"LOG_FILTER_LEVEL=warn"}, 1);
    EXPECT_EQ(quiet.exit_code, 124);
    EXPECT_EQ(quiet.stderr_text, "");
}

TEST_F(AgentBinary, RunningAgentIgnoresSigpipe) {
    cwd.write("config/default.yml", config_with_free_port());
    // Starts the agent, reads its ignored-signal mask once it is up, then stops it.
    std::vector<std::string> argv{"sh", "-c",
                                  "dir=$1; shift; cd \"$dir\" && exec \"$@\" start 2>/dev/null & pid=$!; sleep 2; "
                                  "grep '^SigIgn:' /proc/$pid/status; kill $pid",
                                  "sh", cwd.path().string()};
    const auto command = agent_command();
    argv.insert(argv.end(), command.begin(), command.end());
    const auto out = common::run_process(argv);
    ASSERT_TRUE(out && out->success());
    const auto mask = std::stoull(out->stdout_text.substr(out->stdout_text.find_first_of("0123456789abcdef")), nullptr, 16);
    EXPECT_TRUE(mask & (1ull << (SIGPIPE - 1))) << out->stdout_text;
}

TEST_F(AgentBinary, ServesTheWebPageOnTheConfiguredPort) {
    const std::uint16_t port = free_port();
    cwd.write("config/default.yml", config_with_port(port));
    // The agent in the background; curl tries again until it listens, then the agent is stopped.
    std::vector<std::string> argv{
        "sh", "-c",
        "dir=$1; url=$2; shift 2; cd \"$dir\" && { \"$@\" start 2>agent.log & pid=$!; }; "
        "curl -sS --retry 100 --retry-connrefused --retry-delay 1 --max-time 120 \"$url\"; "
        "curl -sS --http2-prior-knowledge --max-time 60 \"$url\"; status=$?; kill $pid; exit $status",
        "sh", cwd.path().string(), "http://127.0.0.1:" + std::to_string(port) + "/state"};
    const auto command = agent_command();
    argv.insert(argv.end(), command.begin(), command.end());
    const auto out = common::run_process(argv, std::chrono::seconds(150));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << out->stderr_text;
    EXPECT_EQ(out->stdout_text, R"({"state":"offline"}{"state":"offline"})");
}

TEST_F(AgentBinary, APortInUseIsLoggedOnceAndTheAgentRunsOn) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
    cwd.write("config/default.yml", config_with_port(taken.local_endpoint().port()));
    const auto out = run_agent(cwd.path(), {"start"}, {}, 6);
    EXPECT_EQ(out.exit_code, 124);  // still running at the deadline
    EXPECT_TRUE(std::regex_match(
        out.stderr_text,
        std::regex("^" + kTime + R"( \[Velkora Agent\] INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n)" +
                   kTime + R"( \[Velkora Agent\] INFO: Agent version 1\.0\.23\n)" + kTime +
                   R"( \[Velkora Agent\] ERROR: Web server error: Address already in use \(os error 98\)\n$)")))
        << out.stderr_text;
}

}  // namespace
}  // namespace tarnoki
