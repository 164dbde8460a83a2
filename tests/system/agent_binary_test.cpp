// The agent executable itself, run as a separate process: standard output, standard error and exit status of the
// commands that end before it would reach the network (starting it is tested in the sandbox).

#include "common/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

// Runs the agent in `cwd` with at most `seconds` to live (then SIGTERM, as a service manager would stop it); it and
// `timeout` end with the test whatever happens to it.
common::ProcessOutput run_agent(const std::filesystem::path& cwd, std::vector<std::string> args,
                                std::vector<std::string> env = {}, int seconds = 20) {
    std::vector<std::string> argv{"env", "-C", cwd.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"timeout", std::to_string(seconds)});
    argv = testing::dying_with_parent(std::move(argv));
    const auto command = testing::dying_with_parent(agent_command());
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = common::run_process(argv);
    if (!out) throw std::runtime_error(out.error().message);
    return std::move(*out);
}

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

}  // namespace
}  // namespace tarnoki
