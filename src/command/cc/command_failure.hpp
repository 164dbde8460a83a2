#pragma once
// How a command that ran but did not succeed is logged.

#include "common/process.hpp"

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

// "exit status: N" for a normal exit, "signal: N (SIGNAME)" for a command that a signal ended.
std::string exit_status_text(const common::ProcessOutput& output);

// Error line "{context}. status={} stdout='{}' stderr='{}'": the exit status as above, the outputs decoded as UTF-8
// (invalid sequences replaced) and trimmed of white space at both ends.
void log_command_failure(std::string_view context, const common::ProcessOutput& output);

}  // namespace tarnoki::parts::cc
