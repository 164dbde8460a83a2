#pragma once
// The command line: what the process was asked to do, and the parser-generated help texts.

#include <string>
#include <vector>

namespace tarnoki::app {

enum class CliAction { Start, PrintVersion, PrintHelp };

struct CliDecision {
    CliAction action;
    std::string help_text;  // for PrintHelp
};

// `args` are the words after the program name. No command, "start"/"s" or a first word that names no command
// start the agent; "version"/"v" prints the version; "-h"/"--help" prints the help of the command before it, or
// the application's when no command comes first.
CliDecision parse_command_line(const std::vector<std::string>& args);

}  // namespace tarnoki::app
