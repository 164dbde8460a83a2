#include "app/async_main.hpp"
#include "app/cli.hpp"
#include "core/constants.hpp"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The version command's action.
int get_version() {
    std::cout << tarnoki::parts::constants::AGENT_VERSION << '\n' << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes away must never kill the agent through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    using namespace tarnoki;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto decision = app::parse_command_line(args);
    switch (decision.action) {
        case app::CliAction::PrintHelp:
            std::cout << decision.help_text << std::flush;
            return 0;
        case app::CliAction::PrintVersion:
            return get_version();
        case app::CliAction::Start:
            app::start_main_runtime();
    }
    return 0;
}
