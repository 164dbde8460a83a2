/*
 * Puts the outcome of a finished command into one error line, with its raw output made readable
 * first.
 */
#include "command/cc/command_failure.hpp"

#include "command/cc/program_control.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/logging.hpp"

#include <cstring>

namespace tarnoki::parts::cc {
namespace {

// Copied into a string within the same expression, while the repaired temporary still exists.
std::string readable(const std::string& bytes) {
    return std::string(common::trim_blanks(common::utf8_repair(bytes)));
}

}  // namespace

std::string exit_status_text(const common::ProcessOutput& output) {
    if (!output.signaled) return common::format("exit status: {}", output.exit_code);
    // Gives the name without its prefix, `KILL` for 9, which becomes `signal: 9 (SIGKILL)`; a
    // number without a name gives null and is printed bare.
    const char* name = ::sigabbrev_np(output.signal);
    if (name == nullptr) return common::format("signal: {}", output.signal);
    return common::format("signal: {} (SIG{})", output.signal, name);
}

void log_command_failure(std::string_view context, const common::ProcessOutput& output) {
    LOG_ERROR(kProgramControlTarget, "{}. status={} stdout='{}' stderr='{}'", context, exit_status_text(output),
              readable(output.stdout_text), readable(output.stderr_text));
}

}  // namespace tarnoki::parts::cc
