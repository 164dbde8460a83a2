#include "command/cc/self_update.hpp"

#include "command/cc/command_failure.hpp"
#include "command/cc/program_control.hpp"
#include "command/cc/updater/updater_script.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarnoki::parts::cc {
namespace {

common::Error os_failure(std::string_view what) {
    return common::make_error(std::string(what) + ": " + common::os_error_text(errno));
}

}  // namespace

std::string self_update_unit_name(long pid, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return common::format("velkora-auto-update-{}-{}", pid, ms < 0 ? 0 : ms);
}

common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure("removing the old file");
    // O_EXCL with O_CREAT never follows a link, not even one planted after the unlink.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_failure("creating the file");
    auto fail = [&](std::string_view what) {
        auto error = os_failure(what);
        ::close(fd);
        ::unlink(path.c_str());
        return error;
    };
    // Set outright: the process's umask must not decide who may write it.
    if (::fchmod(fd, 0644) != 0) return fail("setting its mode");
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("writing");
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        auto error = os_failure("closing");
        ::unlink(path.c_str());
        return error;
    }
    return {};
}

void handle_self_update_message(const SelfUpdateContext& context) {
    LOG_INFO(kProgramControlTarget, "Received self-update request. Writing update script and spawning systemd unit.");
    const std::string path(SELF_UPDATE_SCRIPT_PATH);
    const std::string script = updater_script(context.upgrade_check_base_url, context.release_signing_key);
    if (auto written = write_new_file(path, script); !written) {
        LOG_ERROR(kProgramControlTarget, "Could not write auto-update script to {}: {}", path, written.error().message);
        return;
    }

    const auto chmod = common::run_process({"chmod", "+x", path});
    if (!chmod) {
        LOG_ERROR(kProgramControlTarget, "Failed to run chmod for auto-update script: {}", chmod.error().message);
        return;
    }
    if (!chmod->success()) {
        log_command_failure("Failed to make auto-update script executable", *chmod);
        return;
    }

    const std::string unit = self_update_unit_name(::getpid(), std::chrono::system_clock::now());
    const auto started = common::run_process(
        {"systemd-run", "--unit=" + unit, "--collect", "--description=Velkora agent auto update", path});
    if (!started) {
        LOG_ERROR(kProgramControlTarget, "Failed to run systemd-run for auto-update: {}", started.error().message);
    } else if (!started->success()) {
        log_command_failure("Failed to start auto-update systemd unit", *started);
    } else {
        LOG_INFO(kProgramControlTarget, "Auto-update systemd unit '{}' started successfully.", unit);
    }
}

}  // namespace tarnoki::parts::cc
