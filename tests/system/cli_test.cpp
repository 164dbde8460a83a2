/*
 * Checks, in-process, how an argument list becomes a decision: parse_command_line returns an
 * action and a help text, and the table compares both. A second test looks inside the
 * application's help for its commands and options.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace tarnoki::app {
namespace {

enum class Help { None, App, Start, Version };

// The first argument alone picks the command, and an unknown or missing one means Start: {"foo",
// "version"} starts the agent, while {"v", "start"} prints the version. A help flag in any
// position wins over that, and the first argument then picks whose help is shown, so {"s", "x",
// "--help"} gives Start's and {"-h", "start"} the application's. "--version" is no flag here and
// starts the agent.
TEST(CommandLine, DecisionTable) {
    const struct {
        std::vector<std::string> args;
        CliAction action;
        Help help;
    } cases[] = {
        {{}, CliAction::Start, Help::None},
        {{"start"}, CliAction::Start, Help::None},
        {{"s"}, CliAction::Start, Help::None},
        {{"start", "version"}, CliAction::Start, Help::None},
        {{"s", "--verbose", "x"}, CliAction::Start, Help::None},
        {{"version"}, CliAction::PrintVersion, Help::None},
        {{"v"}, CliAction::PrintVersion, Help::None},
        {{"v", "start"}, CliAction::PrintVersion, Help::None},
        {{"foo"}, CliAction::Start, Help::None},
        {{"foo", "version"}, CliAction::Start, Help::None},
        {{"--version"}, CliAction::Start, Help::None},
        {{"-V"}, CliAction::Start, Help::None},
        {{"-h"}, CliAction::PrintHelp, Help::App},
        {{"--help"}, CliAction::PrintHelp, Help::App},
        {{"foo", "-h"}, CliAction::PrintHelp, Help::App},
        {{"-h", "start"}, CliAction::PrintHelp, Help::App},
        {{"--version", "--help"}, CliAction::PrintHelp, Help::App},
        {{"start", "-h"}, CliAction::PrintHelp, Help::Start},
        {{"s", "x", "--help"}, CliAction::PrintHelp, Help::Start},
        {{"version", "--help"}, CliAction::PrintHelp, Help::Version},
        {{"v", "-h"}, CliAction::PrintHelp, Help::Version},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        const auto decision = parse_command_line(c.args);
        EXPECT_EQ(decision.action, c.action) << joined;
        switch (c.help) {
            // A decision that prints no help must leave the text empty. For the others only the
            // opening line is compared, so the option list below it may change freely.
            case Help::None: EXPECT_EQ(decision.help_text, "") << joined; break;
            case Help::App:
                EXPECT_TRUE(decision.help_text.starts_with("Remote management agent for the Velkora service\n"))
                    << joined << decision.help_text;
                break;
            case Help::Start: EXPECT_TRUE(decision.help_text.starts_with("Starts the agent\n")) << joined; break;
            case Help::Version:
                EXPECT_TRUE(decision.help_text.starts_with("Returns the current version\n")) << joined;
                break;
        }
    }
}

TEST(CommandLine, ApplicationHelpNamesEveryCommandAndAlias) {
    const auto help = parse_command_line({"--help"}).help_text;
    for (const char* text : {"Velkora Agent", "start, s", "Starts the agent", "version, v",
                             "Returns the current version", "-h,--help"})
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

}  // namespace
}  // namespace tarnoki::app
