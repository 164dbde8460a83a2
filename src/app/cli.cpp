/*
 * Decides what to do from the argument words themselves: CLI11 supplies the command names, aliases
 * and help texts, but its parse step is never run, so an unknown option raises no error and is
 * ignored.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace tarnoki::app {
namespace {

struct Application {
    CLI::App app{"Remote management agent for the Velkora service", "Velkora Agent"};
    CLI::App* start = nullptr;
    CLI::App* version = nullptr;

    Application() {
        start = app.add_subcommand("start", "Starts the agent");
        start->alias("s");
        version = app.add_subcommand("version", "Returns the current version");
        version->alias("v");
    }
};

bool is_help(const std::string& word) { return word == "-h" || word == "--help"; }

}  // namespace

CliDecision parse_command_line(const std::vector<std::string>& args) {
    const Application cli;
    const bool wants_help = std::any_of(args.begin(), args.end(), is_help);
    CLI::App* command = nullptr;
    if (!args.empty()) {
        if (cli.start->check_name(args.front())) command = cli.start;
        if (cli.version->check_name(args.front())) command = cli.version;
    }
    // Tested before the version, so `version --help` prints help. In `--help version` the first
    // word names no command, which leaves the application's help.
    if (wants_help) return {CliAction::PrintHelp, command ? command->help() : cli.app.help()};
    if (command == cli.version) return {CliAction::PrintVersion, {}};
    return {CliAction::Start, {}};
}

}  // namespace tarnoki::app
