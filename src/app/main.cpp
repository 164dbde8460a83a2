#include "app/async_main.hpp"
#include "app/cli.hpp"
#include "app/descriptor_limit.hpp"
#include "core/constants.hpp"

#include <malloc.h>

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

// The agent idles most of its life: one worker thread per CPU would each get a heap arena of its own, and freed
// large buffers (trust stores, downloads, bursts of log lines) would stay in the heap. Two arenas, large blocks
// mapped apart and given back once freed, and a heap trimmed at a small top keep the idle footprint small.
void keep_heap_small() {
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
    keep_heap_small();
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
            // Before the runtime, the logger or anything else opens a descriptor.
            app::raise_descriptor_limit();
            app::start_main_runtime();
    }
    return 0;
}
